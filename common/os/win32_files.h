#pragma once
// What the Win32 forms of common/os share (Windows only): paths cross into the system as UTF-16,
// and the system's error numbers come back as the errno values our results carry.
#include <windows.h>

#include <string>

namespace lumen::os::win32 {

// A UTF-8 path as the wide calls take it: separators as backslashes, and past MAX_PATH an
// absolute path gets the "\\?\" form, which lifts the limit (the system then leaves the path as
// it is, so it is made absolute and normal first).
std::wstring WidePath(const std::string& path);

// The errno value closest to a Win32 error; EIO for the ones with no counterpart.
int ErrnoOf(DWORD error);

}  // namespace lumen::os::win32
