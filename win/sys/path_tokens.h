#pragma once
// Folder tokens in paths ("FOLDERID_Desktop/name", "FOLDERID_Temp/x%20y.exe").
#include <string>

namespace lumen::win {

// Rewrites `path` in place: replaces every FOLDERID_ token by its folder (a folder that cannot
// be looked up removes the token), turns every "\" into "/" (the separator of this file system
// and of file URLs alike, so `forwardSlashes` gives the same separators either way), and turns
// each "%20" not directly preceded by "%" into a blank. Reports nothing.
void ExpandPathTokens(std::wstring& path, bool forwardSlashes);

}  // namespace lumen::win
