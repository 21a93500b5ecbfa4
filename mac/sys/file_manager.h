#pragma once
// The few file-system services the Mac handlers and defaults need.
#include <string>
#include <string_view>

namespace lumen::mac {

// Anything (file, folder, device) at the path, following symbolic links.
bool FileExistsAtPath(const std::string& path);
// $HOME, else the password database's home directory.
std::string HomeDirectory();
// The user's private temporary folder (common/os/private_temp_dir.h) with a trailing "/"; empty,
// and a line in the system log, when it is refused.
std::string TemporaryDirectory();
// Writes through a temporary file in the same folder, flushed and renamed over the target, so a
// reader sees the old content or the new, never a part. False with a description on failure.
bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error);
// The whole file; false when it cannot be opened or read, and then, when `why` is given, the
// cause in a few words ("not found", "permission denied", "a folder", or the system's text).
bool ReadFile(const std::string& path, std::string* out, std::string* why = nullptr);
// Copies the file `from` to `to` with the given mode; `to` must not exist (a name planted there
// meanwhile, a link included, is refused rather than written through). A copy that fails part way
// is removed. False when it did not complete.
bool CopyItemAtPath(const std::string& from, const std::string& to, unsigned mode);
// Removes the file or link at the path (not a folder); true when nothing is left there.
bool RemoveItemAtPath(const std::string& path);

}  // namespace lumen::mac
