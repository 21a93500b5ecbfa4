#pragma once
// Opening a file or URL with the desktop's opener, the way the shell's "open" verb does.
#include <cstdint>
#include <string>

#include "win/sys/win_error.h"

namespace lumen::win {

inline constexpr uint32_t kStillActive = 259;       // STILL_ACTIVE

// Starts the opener ("xdg-open", or the program named by LUMEN_OPENER) with `target` as its one
// argument, without a shell, and returns at once:
//   2                  `target` is a local path (no URL scheme) that does not exist;
//   a system error     the opener could not be started (2 not found, 5 access denied, ...);
//   259                the opener is still running;
//   its exit status    the opener has already ended.
// The opener is reaped in the background, so finished openers do not linger as zombies.
// On Windows the shell opens `target` itself (ShellExecuteExW, "open"), or LUMEN_OPENER is run
// with `target` as its one argument; 0 when the shell handed the target to a program already
// running and so started none, and the system errors are the shell's (1155 for a file with no
// program to open it, say).
uint32_t ShellExecuteOpen(const std::wstring& target);

// Whether `target` begins with a URL scheme ("http:", "mailto:", ...).
bool HasUrlScheme(const std::wstring& target);

}  // namespace lumen::win
