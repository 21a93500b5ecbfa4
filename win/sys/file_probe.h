#pragma once
// Whether a path names something that opens as a file: the test the file-exists route makes by
// opening the path with no access rights for existing files only.
#include <string>

namespace lumen::win {

// True for an existing file of any kind but a folder (permissions do not matter, as no access
// is asked for); false for folders, missing paths and dangling links.
bool OpensAsExistingFile(const std::wstring& path);

}  // namespace lumen::win
