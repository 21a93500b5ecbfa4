#pragma once
// Folder tokens in paths ("FOLDERID_Desktop/name", "FOLDERID_Temp/x%20y.exe").
#include <string>

namespace lumen::win {

// Rewrites `path` in place: replaces every FOLDERID_ token by its folder (a folder that cannot
// be looked up removes the token), turns every separator into the one `forwardSlashes` asks
// for, and turns each "%20" not directly preceded by "%" into a blank. Reports nothing.
// On Windows separators become "\" for a file system path and "/" for a file URL; elsewhere
// "/" is the separator of the file system and of file URLs alike, so every "\" becomes "/"
// either way.
void ExpandPathTokens(std::wstring& path, bool forwardSlashes);

}  // namespace lumen::win
