/*
 * Answers GetShellFolderPath on Linux. FolderFor maps each CSIDL to one of these: an XDG user
 * directory, an XDG base directory or a folder under one, the home folder, or a fixed system path.
 * Each call reads the environment, the user database and user-dirs.dirs afresh. The known flag
 * separates a CSIDL with no mapping (kFolderUnknown) from a mapped one whose folder needs a home
 * that cannot be found (kFolderNoHome). Trailing slashes are trimmed before the path is converted
 * to a wide string.
 */
#include "win/sys/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/text/utf.h"

namespace lumen::win {

namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Home() {
  if (auto home = Env("HOME")) return home;
  // getpwuid_r stores the entry's strings in this buffer. If the entry needs more than 16384
  // bytes, the call fails and there is no home.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base directory: the variable when it holds an absolute path, else $HOME + fallback.
std::optional<std::string> BaseDir(const char* variable, const char* under_home) {
  // A relative value, such as XDG_CONFIG_HOME=cfg, is ignored, and $HOME/.config is used instead.
  if (auto value = Env(variable); value && value->front() == '/') return value;
  auto home = Home();
  if (!home) return std::nullopt;
  return *home + "/" + under_home;
}

// Reads NAME="value" from user-dirs.dirs as xdg-user-dir does: the value is "$HOME/..." or an
// absolute path; "$HOME" alone (or "$HOME/") means the home folder itself.
std::optional<std::string> UserDir(const char* name, const char* fallback_under_home) {
  auto home = Home();
  if (!home) return std::nullopt;
  if (auto config = BaseDir("XDG_CONFIG_HOME", ".config")) {
    // If the file is missing or cannot be opened, the loop reads nothing and the fallback under
    // home is used.
    std::ifstream dirs(*config + "/user-dirs.dirs");
    const std::string prefix = std::string(name) + "=";
    std::string line;
    std::optional<std::string> found;
    while (std::getline(dirs, line)) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
      std::string raw = line.substr(start + prefix.size());
      // Only a double-quoted value is read; an unquoted one skips the line.
      if (raw.size() < 2 || raw.front() != '"') continue;
      std::string value;
      bool closed = false;
      for (size_t i = 1; i < raw.size(); ++i) {
        // A backslash makes the next character literal, so \" puts a quote into the value.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
          value += raw[++i];
        } else if (raw[i] == '"') {
          closed = true;
          break;
        } else {
          value += raw[i];
        }
      }
      // A value with no closing quote skips the line.
      if (!closed) continue;
      if (value == "$HOME" || value == "$HOME/") {
        found = *home;
      } else if (value.rfind("$HOME/", 0) == 0) {
        // substr(5) keeps the slash: with HOME=/home/u, "$HOME/Pics" gives /home/u/Pics.
        found = *home + value.substr(5);
      } else if (!value.empty() && value.front() == '/') {
        // Other values, such as a relative path, are ignored and leave any earlier match in place.
        found = value;
      }
      // The last valid assignment wins, as when the file is sourced by a shell.
    }
    if (found) return found;
  }
  return *home + "/" + fallback_under_home;
}

std::optional<std::string> Under(std::optional<std::string> base, const char* sub) {
  if (!base) return std::nullopt;
  return *base + "/" + sub;
}

std::optional<std::string> FolderFor(int csidl, bool& known) {
  known = true;
  switch (csidl) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: return UserDir("XDG_DESKTOP_DIR", "Desktop");
    case CSIDL_PERSONAL: return UserDir("XDG_DOCUMENTS_DIR", "Documents");
    case CSIDL_MYMUSIC: return UserDir("XDG_MUSIC_DIR", "Music");
    case CSIDL_MYVIDEO: return UserDir("XDG_VIDEOS_DIR", "Videos");
    case CSIDL_MYPICTURES: return UserDir("XDG_PICTURES_DIR", "Pictures");
    case CSIDL_PROGRAMS:
    case CSIDL_STARTMENU: return Under(BaseDir("XDG_DATA_HOME", ".local/share"), "applications");
    case CSIDL_STARTUP:
    case CSIDL_ALTSTARTUP: return Under(BaseDir("XDG_CONFIG_HOME", ".config"), "autostart");
    case CSIDL_APPDATA: return BaseDir("XDG_CONFIG_HOME", ".config");
    case CSIDL_LOCAL_APPDATA: return BaseDir("XDG_DATA_HOME", ".local/share");
    case CSIDL_INTERNET_CACHE: return BaseDir("XDG_CACHE_HOME", ".cache");
    case CSIDL_PROFILE: return Home();
    case CSIDL_COMMON_PROGRAMS: return std::string("/usr/share/applications");
    case CSIDL_COMMON_STARTUP: return std::string("/etc/xdg/autostart");
    case CSIDL_COMMON_APPDATA: return std::string("/var/lib");
    case CSIDL_SYSTEM: return std::string("/usr/bin");
    case CSIDL_PROGRAM_FILES: return std::string("/opt");
    case CSIDL_PROGRAM_FILES_COMMON: return std::string("/usr/local/share");
    // Any other CSIDL is unmapped, which the caller reports as kFolderUnknown.
    default: known = false; return std::nullopt;
  }
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

int32_t GetShellFolderPath(int csidl, std::wstring& path) {
  path.clear();
  bool known = false;
  auto folder = FolderFor(csidl, known);
  if (!known) return kFolderUnknown;
  // A mapped folder that yields nothing means no home could be found.
  if (!folder) return kFolderNoHome;
  path = text::Utf8ToWide(WithoutTrailingSlashes(*folder));
  return kFolderOk;
}

}  // namespace lumen::win
