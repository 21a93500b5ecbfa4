#pragma once
// `lumenwin reg ...`: the administrator's way to read and set registry values on this machine,
// in the manner of the Windows `reg` command.
//
//   lumenwin reg query  KEY [VALUE]
//   lumenwin reg add    KEY VALUE TYPE DATA      (TYPE: REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY)
//   lumenwin reg delete KEY [VALUE]              (without VALUE: the key and all below it)
//   lumenwin reg import FILE.reg
//   lumenwin reg export KEY FILE.reg
//
// KEY is written as on Windows ("HKLM\SOFTWARE\Zemba"; HKLM, HKCU, HKCR and HKU stand for the
// full root names). The Windows switches /v NAME, /ve, /t TYPE, /d DATA and /f are accepted too.
#include <string>
#include <vector>

namespace lumen::win {

// `args` are the words after "reg". Answers the exit status: 0 on success, 1 on failure (with a
// line on standard error that says why).
int RunRegCommand(const std::vector<std::string>& args);

}  // namespace lumen::win
