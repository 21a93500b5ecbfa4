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
uint32_t ShellExecuteOpen(const std::wstring& target);

// Whether `target` begins with a URL scheme ("http:", "mailto:", ...).
bool HasUrlScheme(const std::wstring& target);

}  // namespace lumen::win
