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

// The user this process runs as, as a SID in text ("S-1-5-21-..."); empty when the token
// cannot be read.
std::wstring UserSid();

// Moves `from` over `to` (MoveFileExW, replacing; written through to the disk before it returns
// when `writeThrough`). A reader, a virus scanner or an indexer that has the target open without
// delete sharing refuses the move for a moment, so a refusal is tried again for a bounded while.
// ERROR_SUCCESS or the last error.
DWORD MoveReplacing(const std::wstring& from, const std::wstring& to, bool writeThrough);

// Appends `arg` to a command line so that the C runtime's rules (and CommandLineToArgvW's)
// read it back as one argument, as it is.
void AppendQuotedArgument(std::wstring& line, const std::wstring& arg);

}  // namespace lumen::os::win32
