#pragma once
// Well-known folders, looked up the way the shell's folder lookup answers them, mapped to the
// folders a Linux desktop uses. Every lookup reads the environment at call time.
//
//   CSIDL                          value  folder here
//   CSIDL_DESKTOP                   0     XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs,
//   CSIDL_DESKTOPDIRECTORY         16       else $HOME/Desktop
//   CSIDL_PROGRAMS                  2     $XDG_DATA_HOME/applications
//   CSIDL_STARTMENU                11     $XDG_DATA_HOME/applications
//   CSIDL_PERSONAL                  5     XDG_DOCUMENTS_DIR, else $HOME/Documents
//   CSIDL_STARTUP                   7     $XDG_CONFIG_HOME/autostart
//   CSIDL_ALTSTARTUP               29     $XDG_CONFIG_HOME/autostart
//   CSIDL_MYMUSIC                  13     XDG_MUSIC_DIR, else $HOME/Music
//   CSIDL_MYVIDEO                  14     XDG_VIDEOS_DIR, else $HOME/Videos
//   CSIDL_MYPICTURES               39     XDG_PICTURES_DIR, else $HOME/Pictures
//   CSIDL_COMMON_PROGRAMS          23     /usr/share/applications
//   CSIDL_COMMON_STARTUP           24     /etc/xdg/autostart
//   CSIDL_APPDATA                  26     $XDG_CONFIG_HOME
//   CSIDL_LOCAL_APPDATA            28     $XDG_DATA_HOME
//   CSIDL_INTERNET_CACHE           32     $XDG_CACHE_HOME
//   CSIDL_COMMON_APPDATA           35     /var/lib
//   CSIDL_SYSTEM                   37     /usr/bin
//   CSIDL_PROGRAM_FILES            38     /opt
//   CSIDL_PROFILE                  40     $HOME
//   CSIDL_PROGRAM_FILES_COMMON     43     /usr/local/share
//   temporary folder (GetTempPath)        the user's private folder $TMPDIR/lumen-<uid> (else
//                                          /tmp/lumen-<uid>), mode 0700, with a trailing "/"
//
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME default to $HOME/.config, $HOME/.local/share
// and $HOME/.cache when unset or not absolute. $HOME falls back to the user database.
//
// On Windows each number is the known folder the shell maps it to (SHGetKnownFolderPath, with
// CSIDL_ALTSTARTUP as the startup folder), whether or not it exists, and the temporary folder
// is the user's private folder %TMP%\lumen-<the user's SID> with a trailing "\".
#include <cstdint>
#include <string>

namespace lumen::win {

inline constexpr int CSIDL_DESKTOP = 0;
inline constexpr int CSIDL_PROGRAMS = 2;
inline constexpr int CSIDL_PERSONAL = 5;
inline constexpr int CSIDL_STARTUP = 7;
inline constexpr int CSIDL_STARTMENU = 11;
inline constexpr int CSIDL_MYMUSIC = 13;
inline constexpr int CSIDL_MYVIDEO = 14;
inline constexpr int CSIDL_DESKTOPDIRECTORY = 16;
inline constexpr int CSIDL_COMMON_PROGRAMS = 23;
inline constexpr int CSIDL_COMMON_STARTUP = 24;
inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_ALTSTARTUP = 29;
inline constexpr int CSIDL_INTERNET_CACHE = 32;
inline constexpr int CSIDL_COMMON_APPDATA = 35;
inline constexpr int CSIDL_SYSTEM = 37;
inline constexpr int CSIDL_PROGRAM_FILES = 38;
inline constexpr int CSIDL_MYPICTURES = 39;
inline constexpr int CSIDL_PROFILE = 40;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 43;

inline constexpr int32_t kFolderOk = 0;                                          // S_OK
inline constexpr int32_t kFolderUnknown = static_cast<int32_t>(0x80070057u);     // E_INVALIDARG
inline constexpr int32_t kFolderNoHome = static_cast<int32_t>(0x80004005u);      // E_FAIL

// The folder for `csidl` (no trailing separator) in `path` and kFolderOk, or a failure code and
// an empty `path`.
int32_t GetShellFolderPath(int csidl, std::wstring& path);

// The temporary folder with a trailing separator in `path`; returns its length. 0 and an empty path
// when the folder cannot be made or is refused (a link, another user's, open to others).
uint32_t GetTempFolderPath(std::wstring& path);

}  // namespace lumen::win
