#pragma once
// The workspace: opening URLs and files with the user's chosen application, and finding an
// installed application by its identifier. Opening goes through the desktop's opener program
// (xdg-open, or the program the environment variable LUMEN_OPENER names), started without a
// shell.
#include <optional>
#include <string>

namespace lumen::mac {

// True when the opener accepted the URL. A text without a scheme ("name:") is not a URL and is
// refused without starting anything.
bool WorkspaceOpenURL(const std::string& url);
// True when the file exists and the opener accepted it.
bool WorkspaceOpenFile(const std::string& path);

struct ApplicationInfo {
  std::string path;                         // the metainfo file or desktop entry that names it
  std::optional<std::string> short_version;  // from the newest release, when one is listed
};
// Looks the identifier up in AppStream metainfo (metainfo/, appdata/) and then in desktop
// entries (applications/<id>.desktop) under $XDG_DATA_HOME and $XDG_DATA_DIRS.
std::optional<ApplicationInfo> FindApplication(const std::string& identifier);

}  // namespace lumen::mac
