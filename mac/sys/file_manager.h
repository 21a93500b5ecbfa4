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
// The whole file; false when it cannot be opened or read.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace lumen::mac
