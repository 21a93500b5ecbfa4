#pragma once
// Opening a path or URL through the shell, for the launch and browse routes.
#include <cstdint>
#include <string>

namespace lumen::win {

// The opener's exit code read at once (259 while it runs), 2 for a local path that does not
// exist, or the system error when the opener could not be started.
uint32_t ShellOpen(const std::wstring& pathOrUrl);

}  // namespace lumen::win
