/*
 * Checks `ExpandPathTokens`, which rewrites a path in place. Every case-sensitive FOLDERID_ token,
 * wherever it stands and whatever follows it, becomes its folder, and each lone "%20" becomes a
 * blank. Separators come out as backslashes or, when asked, forward slashes on Windows, and as '/'
 * on Linux either way. Both platforms run the same table: on Windows the expected folders come
 * from the shell lookups, on Linux from a fixture that sets HOME, TMPDIR and XDG_CONFIG_HOME. The
 * temporary folder enters without its trailing separator, a refused temporary folder enters as
 * nothing, and an inserted folder's own token text is never expanded again.
 */
#include "win/sys/path_tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text/utf.h"
#include "win/sys/known_folders.h"

#ifndef _WIN32
#include <unistd.h>

#include "tests/win/sys/temp_env.h"
#endif

namespace lumen::win {
namespace {

#ifdef _WIN32

// Windows' folders come from the shell, not from the environment: the cases are the same table
// with each folder as the shell names it, and separators as the caller asks for them.
class PathTokens : public testing::Test {
 protected:
  // Asks the same lookup the expansion uses, so the expected text is the shell's own spelling of
  // the folder.
  static std::string Folder(int csidl) {
    std::wstring path;
    EXPECT_EQ(GetShellFolderPath(csidl, path), kFolderOk) << csidl;
    return text::WideToUtf8(path);
  }
  // `GetTempFolderPath` returns the path with a trailing separator. Requiring a length over one
  // keeps the path non-empty after `pop_back` removes that separator.
  static std::string Temp() {
    std::wstring path;
    EXPECT_GT(GetTempFolderPath(path), 1u);
    path.pop_back();
    return text::WideToUtf8(path);
  }
  static std::string Expand(const std::string& path, bool forward) {
    std::wstring wide = text::Utf8ToWide(path);
    ExpandPathTokens(wide, forward);
    return text::WideToUtf8(wide);
  }
  // Turns both kinds of separator into one, so the forward-slash expectation is derived from the
  // backslash table, separators inside the shell's folders included.
  static std::string Slashes(std::string path, char separator) {
    for (char& c : path) {
      if (c == '\\' || c == '/') c = separator;
    }
    return path;
  }
};

TEST_F(PathTokens, ExpandsTokensSeparatorsAndBlanks) {
  const std::string desktop = Folder(CSIDL_DESKTOP);
  const struct {
    std::string in;
    std::string out;  // with "\\" separators
  } cases[] = {
      {"FOLDERID_Desktop\\override_usb_mode.json", desktop + "\\override_usb_mode.json"},
      {"FOLDERID_Temp/setup%20file.exe", Temp() + "\\setup file.exe"},
      {"FOLDERID_ProgramFilesCommon\\x", Folder(CSIDL_PROGRAM_FILES_COMMON) + "\\x"},
      {"FOLDERID_ProgramFiles\\x", Folder(CSIDL_PROGRAM_FILES) + "\\x"},
      {"C:/data/FOLDERID_Desktop/y", "C:\\data\\" + desktop + "\\y"},
      {"FOLDERID_Desktop\\a;FOLDERID_Desktop\\b", desktop + "\\a;" + desktop + "\\b"},
      {"folderid_desktop\\x", "folderid_desktop\\x"},
      {"FOLDERID_Desktopx", desktop + "x"},
      {"a%%20b\\c", "a%%20b\\c"},
      {"%20a%20%20b%2", " a  b%2"},
      {"a%20", "a "},
      {"%%20%20", "%%20 "},
      {"a%2Fb%41", "a%2Fb%41"},
      {"plain-name.txt", "plain-name.txt"},
      {"", ""},
      {"FOLDERID_Startup/x", Folder(CSIDL_ALTSTARTUP) + "\\x"},
      {"FOLDERID_StartMenu/x", Folder(CSIDL_STARTMENU) + "\\x"},
      {"FOLDERID_RoamingAppData/x", Folder(CSIDL_APPDATA) + "\\x"},
      {"FOLDERID_InternetCache/x", Folder(CSIDL_INTERNET_CACHE) + "\\x"},
      {"FOLDERID_System/x", Folder(CSIDL_SYSTEM) + "\\x"},
      {"FOLDERID_ProgramData/x", Folder(CSIDL_COMMON_APPDATA) + "\\x"},
      {"FOLDERID_CommonPrograms/x", Folder(CSIDL_COMMON_PROGRAMS) + "\\x"},
      {"FOLDERID_CommonStartup/x", Folder(CSIDL_COMMON_STARTUP) + "\\x"},
  };
  // Each row runs twice, once with backslashes and once with forward slashes. The table shows that
  // only "%20" is decoded: "%2", "%2F" and "%41" stay as written, and so does a "%20" whose "%"
  // follows another "%", as in "%%20". A lower-case token is plain text.
  for (const auto& c : cases) {
    EXPECT_EQ(Expand(c.in, false), c.out) << c.in;
    EXPECT_EQ(Expand(c.in, true), Slashes(c.out, '/')) << c.in << " (forward slashes)";
  }
}

TEST_F(PathTokens, FileUrlsComeOutWithForwardSlashesOnly) {
  // With forward slashes asked for, even the backslashes inside the desktop's own path come out as
  // '/', so the whole URL carries one kind of separator.
  EXPECT_EQ(Expand("file:///FOLDERID_Desktop\\bootstrap\\Bootstrap.html", true),
            "file:///" + Slashes(Folder(CSIDL_DESKTOP), '/') + "/bootstrap/Bootstrap.html");
}

TEST_F(PathTokens, TheTemporaryFolderLosesOnlyItsTrailingSeparator) {
  EXPECT_EQ(Expand("FOLDERID_Temp", false), Temp());
  EXPECT_EQ(Expand("FOLDERID_Temp\\a", false), Temp() + "\\a");
}

#else

using testing_support::EnvOverride;
using testing_support::TempDir;

class PathTokens : public testing::Test {
 protected:
  // The temporary folder's parent exists but its private "lumen-<euid>" folder does not.
  // XDG_CONFIG_HOME holds no user-dirs.dirs, so the desktop is HOME/Desktop, while the start-up
  // and roaming folders follow root/cfg.
  void SetUp() override {
    home_ = root_.str() + "/home";
    std::filesystem::create_directories(root_.str() + "/tmp");
    tmp_ = root_.str() + "/tmp/lumen-" + std::to_string(geteuid());  // the user's private folder
    env_.Set("HOME", home_);
    env_.Set("TMPDIR", root_.str() + "/tmp/");
    env_.Set("XDG_CONFIG_HOME", root_.str() + "/cfg");  // no user-dirs.dirs there
    env_.Unset("XDG_DATA_HOME");
    env_.Unset("XDG_CACHE_HOME");
  }
  static std::string Expand(const std::string& path, bool forward) {
    std::wstring wide = text::Utf8ToWide(path);
    ExpandPathTokens(wide, forward);
    return text::WideToUtf8(wide);
  }

  TempDir root_;
  EnvOverride env_;
  std::string home_, tmp_;
};

TEST_F(PathTokens, ExpandsTokensSeparatorsAndBlanks) {
  const std::string desktop = home_ + "/Desktop";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"FOLDERID_Desktop\\override_usb_mode.json", desktop + "/override_usb_mode.json"},
      {"FOLDERID_Temp/setup%20file.exe", tmp_ + "/setup file.exe"},
      {"FOLDERID_ProgramFilesCommon\\x", "/usr/local/share/x"},
      {"FOLDERID_ProgramFiles\\x", "/opt/x"},
      {"C:/data/FOLDERID_Desktop/y", "C:/data/" + desktop + "/y"},
      {"FOLDERID_Desktop\\a;FOLDERID_Desktop\\b", desktop + "/a;" + desktop + "/b"},
      {"folderid_desktop\\x", "folderid_desktop/x"},
      {"FOLDERID_Desktopx", desktop + "x"},
      {"a%%20b\\c", "a%%20b/c"},
      {"%20a%20%20b%2", " a  b%2"},
      {"a%20", "a "},
      {"%%20%20", "%%20 "},
      {"a%2Fb%41", "a%2Fb%41"},
      {"plain-name.txt", "plain-name.txt"},
      {"", ""},
      {"FOLDERID_Startup/x", root_.str() + "/cfg/autostart/x"},
      {"FOLDERID_StartMenu/x", home_ + "/.local/share/applications/x"},
      {"FOLDERID_RoamingAppData/x", root_.str() + "/cfg/x"},
      {"FOLDERID_InternetCache/x", home_ + "/.cache/x"},
      {"FOLDERID_System/x", "/usr/bin/x"},
      {"FOLDERID_ProgramData/x", "/var/lib/x"},
      {"FOLDERID_CommonPrograms/x", "/usr/share/applications/x"},
      {"FOLDERID_CommonStartup/x", "/etc/xdg/autostart/x"},
  };
  // On Linux both calls expect the same text, since every separator, even beside untouched text
  // like "folderid_desktop\x", becomes '/'.
  for (const auto& c : cases) {
    EXPECT_EQ(Expand(c.in, false), c.out) << c.in;
    EXPECT_EQ(Expand(c.in, true), c.out) << c.in << " (forward slashes)";
  }
}

TEST_F(PathTokens, FileUrlsComeOutWithForwardSlashesOnly) {
  EXPECT_EQ(Expand("file:///FOLDERID_Desktop\\bootstrap\\Bootstrap.html", true),
            "file:///" + home_ + "/Desktop/bootstrap/Bootstrap.html");
}

TEST_F(PathTokens, TheTemporaryFolderLosesOnlyItsTrailingSeparator) {
  EXPECT_EQ(Expand("FOLDERID_Temp", false), tmp_);
  EXPECT_EQ(Expand("FOLDERID_Temp\\a", false), tmp_ + "/a");
}

// Without a private temporary folder the token expands to nothing, as any folder that cannot be
// looked up: callers that would write there check the folder themselves first.
TEST_F(PathTokens, ARefusedTemporaryFolderLeavesNothingInPlaceOfTheToken) {
  // Opening the private folder to everyone (perms::all) makes the lookup refuse it, so
  // "FOLDERID_Temp\x" keeps only "/x".
  std::filesystem::create_directories(tmp_);
  std::filesystem::permissions(tmp_, std::filesystem::perms::all);
  EXPECT_EQ(Expand("FOLDERID_Temp\\x", false), "/x");
  EXPECT_EQ(Expand("FOLDERID_Temp", false), "");
}

TEST_F(PathTokens, FoldersAreInsertedLiterallyAndNotExpandedAgain) {
  // A folder that holds its own token is put in once, wherever the token stood.
  const std::string home = root_.str() + "/FOLDERID_Desktop";
  env_.Set("HOME", home);
  EXPECT_EQ(Expand("FOLDERID_Desktop/a;FOLDERID_Desktop/b", false),
            home + "/Desktop/a;" + home + "/Desktop/b");

  // The desktop row comes before the temporary one, so a token inside the inserted folder stays.
  std::filesystem::create_directories(root_.str() + "/FOLDERID_Desktop%20dir");
  env_.Set("TMPDIR", root_.str() + "/FOLDERID_Desktop%20dir/");
  // The expected text shows that the "%20" inside the inserted folder still becomes a blank, so
  // blanks are decoded after the folders are put in.
  EXPECT_EQ(Expand("FOLDERID_Temp\\f", false),
            root_.str() + "/FOLDERID_Desktop dir/lumen-" + std::to_string(geteuid()) + "/f");
}

#endif  // _WIN32

}  // namespace
}  // namespace lumen::win
