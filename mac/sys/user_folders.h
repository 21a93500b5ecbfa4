#pragma once
// Where the user's files go: the desktop's own folder names (XDG user directories).
#include <string>

namespace lumen::mac {

// The folder that stands for the user's Downloads: XDG_DOWNLOAD_DIR of user-dirs.dirs when it
// names an existing folder, else the desktop folder (XDG_DESKTOP_DIR, by default ~/Desktop),
// which may not exist. No trailing "/". The names are read once per process (GLib keeps them).
std::string UserDownloadsFolder();

}  // namespace lumen::mac
