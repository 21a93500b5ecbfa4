#include "win/sys/known_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text/utf.h"
#include "tests/win/sys/temp_env.h"

namespace lumen::win {
namespace {

using testing_support::EnvOverride;
using testing_support::TempDir;

std::string Folder(int csidl) {
  std::wstring path = L"stale";
  EXPECT_EQ(GetShellFolderPath(csidl, path), kFolderOk) << csidl;
  return text::WideToUtf8(path);
}

class KnownFolders : public testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.str() + "/home";
    std::filesystem::create_directories(home_);
    env_.Set("HOME", home_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) env_.Unset(name);
  }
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
  for (const auto& c : cases) {
    WriteUserDirs(config, c.file);
    EXPECT_EQ(Folder(CSIDL_DESKTOP), c.desktop) << c.file;
  }
}

TEST_F(KnownFolders, TemporaryFolderIsTheUsersPrivateFolder) {
  std::filesystem::create_directories(root_.str() + "/t");
  env_.Set("TMPDIR", root_.str() + "/t//");
  const std::string expected = root_.str() + "/t/lumen-" + std::to_string(geteuid()) + "/";
  std::wstring path;
  EXPECT_EQ(GetTempFolderPath(path), expected.size());
  EXPECT_EQ(text::WideToUtf8(path), expected);
  struct stat st {};
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted in its place is refused: no path, nothing created where it points.
  std::filesystem::remove(expected);
  std::filesystem::create_directories(root_.str() + "/elsewhere");
  std::filesystem::create_directory_symlink(root_.str() + "/elsewhere", expected.substr(0, expected.size() - 1));
  path = L"stale";
  EXPECT_EQ(GetTempFolderPath(path), 0u);
  EXPECT_TRUE(path.empty());
}

TEST_F(KnownFolders, UnknownFolderIsAFailureWithAnEmptyPath) {
  std::wstring path = L"stale";
  EXPECT_EQ(GetShellFolderPath(9999, path), kFolderUnknown);
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace lumen::win
