/*
 * Checks how numbered shell folders and the temporary folder are looked up. An unknown number
 * fails and leaves an empty path. On Windows each answer is compared with `SHGetFolderPathW` and
 * with the profile as a prefix, and the temporary folder with `PrivateTempDirPath` plus a trailing
 * backslash. On Linux the fixture points HOME at a fresh folder and unsets the XDG variables and
 * TMPDIR. From there the tests show the defaults that follow HOME, the XDG values read on every
 * call, the desktop taken from user-dirs.dirs, and a private 0700 temporary folder under TMPDIR
 * that is refused when a link stands in its place.
 */
#include "win/sys/known_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text/utf.h"

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>

#include "common/os/private_temp_dir.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include "tests/win/sys/temp_env.h"
#endif

namespace lumen::win {
namespace {

// 9999 matches no folder; presetting the output to "stale" proves that a failure clears it rather
// than leaving it as it was.
TEST(KnownFolderLookup, UnknownFolderIsAFailureWithAnEmptyPath) {
  std::wstring path = L"stale";
  EXPECT_EQ(GetShellFolderPath(9999, path), kFolderUnknown);
  EXPECT_TRUE(path.empty());
}

#ifdef _WIN32

// Each number names the folder that the shell's own lookup by number gives (SHGetFolderPathW),
// with no separator at its end; the user's folders lie in the user's profile.
TEST(KnownFolderLookup, EachNumberNamesTheShellsFolder) {
  // Looked up first because every case uses it as the prefix that tells a user folder from a
  // machine-wide one.
  std::wstring profile;
  ASSERT_EQ(GetShellFolderPath(CSIDL_PROFILE, profile), kFolderOk);
  const struct {
    int csidl;
    bool inProfile;
  } cases[] = {
      {CSIDL_DESKTOP, true},          {CSIDL_DESKTOPDIRECTORY, true},
      {CSIDL_PROGRAMS, true},         {CSIDL_STARTMENU, true},
      {CSIDL_PERSONAL, true},         {CSIDL_STARTUP, true},
      {CSIDL_ALTSTARTUP, true},       {CSIDL_MYMUSIC, true},
      {CSIDL_MYVIDEO, true},          {CSIDL_MYPICTURES, true},
      {CSIDL_APPDATA, true},          {CSIDL_LOCAL_APPDATA, true},
      {CSIDL_INTERNET_CACHE, true},   {CSIDL_PROFILE, true},
      {CSIDL_COMMON_PROGRAMS, false}, {CSIDL_COMMON_STARTUP, false},
      {CSIDL_COMMON_APPDATA, false},  {CSIDL_SYSTEM, false},
      {CSIDL_PROGRAM_FILES, false},   {CSIDL_PROGRAM_FILES_COMMON, false},
  };
  for (const auto& c : cases) {
    std::wstring path = L"stale";
    ASSERT_EQ(GetShellFolderPath(c.csidl, path), kFolderOk) << c.csidl;
    wchar_t legacy[MAX_PATH] = {};
    // CSIDL_ALTSTARTUP is the startup folder of a non-localised name, which no system has
    // apart from the startup folder itself any more.
    const int asked = c.csidl == CSIDL_ALTSTARTUP ? CSIDL_STARTUP : c.csidl;
    ASSERT_EQ(::SHGetFolderPathW(nullptr, asked, nullptr, SHGFP_TYPE_CURRENT, legacy), S_OK) << c.csidl;
    EXPECT_EQ(path, legacy) << c.csidl;
    // A length of at least three lets `substr(1, 2)` check the drive form: for "C:\Users" it is
    // ":\".
    ASSERT_GE(path.size(), 3u) << c.csidl;
    EXPECT_EQ(path.substr(1, 2), L":\\") << text::WideToUtf8(path);
    EXPECT_NE(path.back(), L'\\') << text::WideToUtf8(path);
    // `rfind(profile, 0) == 0` is a prefix test. The profile itself passes it, which is why
    // CSIDL_PROFILE is listed as in the profile.
    EXPECT_EQ(path.rfind(profile, 0) == 0, c.inProfile) << text::WideToUtf8(path);
  }
}

TEST(KnownFolderLookup, TemporaryFolderIsTheUsersPrivateFolder) {
  std::wstring path;
  // The expected path ends in a backslash, and the return value is that path's length, separator
  // included.
  const std::wstring expected = text::Utf8ToWide(os::PrivateTempDirPath()) + L"\\";
  EXPECT_EQ(GetTempFolderPath(path), expected.size());
  EXPECT_EQ(path, expected);
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The Linux folders below come from the environment and the XDG files, which Windows has none of.
#else

using testing_support::EnvOverride;
using testing_support::TempDir;

// Uses EXPECT rather than ASSERT so that a failed lookup is reported and the case table carries
// on, with whatever the lookup left in the path.
std::string Folder(int csidl) {
  std::wstring path = L"stale";
  EXPECT_EQ(GetShellFolderPath(csidl, path), kFolderOk) << csidl;
  return text::WideToUtf8(path);
}

class KnownFolders : public testing::Test {
 protected:
  // With every XDG variable and TMPDIR unset, all user folders must fall back to defaults built
  // from HOME alone.
  void SetUp() override {
    home_ = root_.str() + "/home";
    std::filesystem::create_directories(home_);
    env_.Set("HOME", home_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) env_.Unset(name);
  }
  // Overwrites any earlier user-dirs.dirs, so each case in a loop is judged on its own text only.
  void WriteUserDirs(const std::string& config_dir, const std::string& text) {
    std::filesystem::create_directories(config_dir);
    std::ofstream(config_dir + "/user-dirs.dirs") << text;
  }

  TempDir root_;
  EnvOverride env_;
  std::string home_;
};

TEST_F(KnownFolders, DefaultsFollowHome) {
  const struct {
    int csidl;
    std::string folder;
  } cases[] = {
      {CSIDL_DESKTOP, home_ + "/Desktop"},
      {CSIDL_PERSONAL, home_ + "/Documents"},
      {CSIDL_APPDATA, home_ + "/.config"},
      {CSIDL_LOCAL_APPDATA, home_ + "/.local/share"},
      {CSIDL_INTERNET_CACHE, home_ + "/.cache"},
      {CSIDL_STARTMENU, home_ + "/.local/share/applications"},
      {CSIDL_ALTSTARTUP, home_ + "/.config/autostart"},
      {CSIDL_PROFILE, home_},
      {CSIDL_COMMON_APPDATA, "/var/lib"},
      {CSIDL_COMMON_PROGRAMS, "/usr/share/applications"},
      {CSIDL_COMMON_STARTUP, "/etc/xdg/autostart"},
      {CSIDL_SYSTEM, "/usr/bin"},
      {CSIDL_PROGRAM_FILES, "/opt"},
      {CSIDL_PROGRAM_FILES_COMMON, "/usr/local/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(Folder(c.csidl), c.folder) << c.csidl;
}

TEST_F(KnownFolders, XdgBaseDirectoriesAreReadAtCallTime) {
  env_.Set("XDG_CONFIG_HOME", root_.str() + "/cfg/");
  env_.Set("XDG_DATA_HOME", root_.str() + "/data");
  env_.Set("XDG_CACHE_HOME", root_.str() + "/cache");
  // The trailing slash of "/cfg/" is dropped for the folder itself, but the start-up folder
  // appends "/autostart" to the raw value, giving "cfg//autostart".
  EXPECT_EQ(Folder(CSIDL_APPDATA), root_.str() + "/cfg");
  EXPECT_EQ(Folder(CSIDL_ALTSTARTUP), root_.str() + "/cfg//autostart");
  EXPECT_EQ(Folder(CSIDL_STARTMENU), root_.str() + "/data/applications");
  EXPECT_EQ(Folder(CSIDL_INTERNET_CACHE), root_.str() + "/cache");
  // A relative value is not a base directory: the default applies.
  env_.Set("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(Folder(CSIDL_APPDATA), home_ + "/.config");
}

TEST_F(KnownFolders, DesktopComesFromUserDirs) {
  const std::string config = root_.str() + "/cfg";
  env_.Set("XDG_CONFIG_HOME", config);
  const struct {
    const char* file;
    std::string desktop;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home_ + "/Schreibtisch"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n  XDG_DESKTOP_DIR=\"/srv/desk top\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", home_ + "/b"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", home_},
      {"XDG_DESKTOP_DIR=\"$HOME/with \\\"quote\\\"\"\n", home_ + "/with \"quote\""},
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", home_ + "/Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", home_ + "/Desktop"},
      {"", home_ + "/Desktop"},
  };
  // Each case rewrites the file. The cases show that $HOME is expanded, comment lines and leading
  // blanks are skipped, the last line wins, "$HOME/" yields HOME with no trailing slash, and an
  // escaped quote stays as a quote. A relative path, an unquoted value or an empty file leaves the
  // default HOME/Desktop.
  for (const auto& c : cases) {
    WriteUserDirs(config, c.file);
    EXPECT_EQ(Folder(CSIDL_DESKTOP), c.desktop) << c.file;
  }
}

TEST_F(KnownFolders, TemporaryFolderIsTheUsersPrivateFolder) {
  std::filesystem::create_directories(root_.str() + "/t");
  // The trailing "//" of TMPDIR collapses to one separator before "lumen-<euid>/" is appended, and
  // the folder is created by the call itself.
  env_.Set("TMPDIR", root_.str() + "/t//");
  const std::string expected = root_.str() + "/t/lumen-" + std::to_string(geteuid()) + "/";
  std::wstring path;
  EXPECT_EQ(GetTempFolderPath(path), expected.size());
  EXPECT_EQ(text::WideToUtf8(path), expected);
  struct stat st {};
  // `lstat` does not follow links, so the mode check is about the folder itself: exactly 0700,
  // with no special bits.
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted in its place is refused: no path, nothing created where it points.
  std::filesystem::remove(expected);
  std::filesystem::create_directories(root_.str() + "/elsewhere");
  // The link is made at the folder's name without its trailing slash, which is where the lookup
  // would find or create it.
  std::filesystem::create_directory_symlink(root_.str() + "/elsewhere", expected.substr(0, expected.size() - 1));
  path = L"stale";
  EXPECT_EQ(GetTempFolderPath(path), 0u);
  EXPECT_TRUE(path.empty());
}

#endif  // _WIN32

}  // namespace
}  // namespace lumen::win
