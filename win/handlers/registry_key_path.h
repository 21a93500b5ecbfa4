#pragma once
// The registry path that the registry routes take from the URL:
// <root>/<sub-key levels separated by "/">/<value name>.
#include <string>

#include "win/bridge/request_response.h"
#include "win/sys/registry_store.h"

namespace lumen::win {

// Decodes each escape of `escapes` (in that order; "%20" a blank, "%7B" "{", "%7D" "}"), except
// where a "%" directly precedes it. Lower-case hex digits are not escapes here.
std::wstring DecodeKeyEscapes(std::wstring key, bool braces);

struct RegistryKeyPath {
  HKEY root = nullptr;
  std::wstring subkey;   // "\" between levels
  std::wstring valueName;
};

enum class KeyPathProblem { kNone, kRootNotUnderstood, kNoSubkey };

// Splits a decoded key: the root by its full name (case-sensitive), the value name after the
// last "/", the sub-key in between. The value name may come back empty.
KeyPathProblem ParseRegistryKeyPath(const std::wstring& key, RegistryKeyPath& out);

// Decodes the key the registry routes capture (in place) and splits it into `out`. Null when
// that worked, else what the page is told: "root of key not understood" or "no subkey in uri".
const wchar_t* DecodeRegistryKeyPath(std::wstring& key, bool braces, RegistryKeyPath& out);

// Says on standard error why the registry could not be used when the reason is a damaged
// store file, which only an administrator can mend.
void ReportRegistryStoreProblem(LONG rc);

// The answer when the registry call `call` failed with `rc`, reported as above.
RequestResponse RegistryFailure(const wchar_t* call, LONG rc);

}  // namespace lumen::win
