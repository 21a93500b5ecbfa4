#pragma once
// Whether a path names something that opens as a file: the test the file-exists route makes by
// opening the path with no access rights for existing files only.
#include <cstddef>
#include <optional>
#include <string>

namespace lumen::win {

// True for an existing file of any kind but a folder (permissions do not matter, as no access
// is asked for); false for folders, missing paths and dangling links.
bool OpensAsExistingFile(const std::wstring& path);

// The whole content of the regular file at `path` (bytes as the file system names it) when it
// holds at most `limit` bytes; nullopt when there is none, it cannot be read, it is not a regular
// file or it is larger. Opening never blocks: a FIFO put in the file's place is refused, not
// waited on. A file that shrinks while being read gives what was there.
std::optional<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit);

}  // namespace lumen::win
