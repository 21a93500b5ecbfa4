// File exists, launch and shortcut routes against real files on a desktop folder of the test's
// own, and a real opener program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/text/utf.h"
#include "tests/win/answer_text.h"
#include "tests/win/sys/opener_script.h"
#include "tests/win/sys/temp_env.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"

namespace fs = std::filesystem;
using namespace lumen::win;
using namespace lumen::win::testing_support;

namespace {

struct Answer {
  int status;
  std::string body;
};

class FileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.str());
    env_.Set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
    env_.Set("LUMEN_OPENER", WriteOpenerScript(home_.path()));
    env_.Set("OPENER_RECORD", (home_.path() / "record").string());
    env_.Unset("OPENER_HOLD");
    desktop_ = home_.path() / "Desktop";
    fs::create_directories(desktop_);
  }

  Answer Get(const std::string& url) {
    RouteTable table(BridgeRoutes());
    RequestResponse r = table.Dispatch(lumen::text::Utf8ToWide(url));
    return {r.status, r.body ? *r.body : ""};
  }
  static std::string Exists(const std::string& path, const std::string& expanded, bool exists) {
    return "{\n    \"path\" : \"" + path + "\",\n    \"expanded_path\" : \"" + expanded +
           "\",\n    \"exists\" : \"" + (exists ? "true" : "false") + "\"\n}";
  }

  TempDir home_;
  EnvOverride env_;
  fs::path desktop_;
};

TEST_F(FileRequests, FileExistsAnswersForFilesOnly) {
  std::ofstream(desktop_ / "my file.txt") << "x";
  std::ofstream(desktop_ / "caf\xC3\xA9.txt") << "x";
  std::ofstream(desktop_ / "caf\xC3\xA9") << "x";
  std::ofstream(desktop_ / "locked.txt") << "x";
  ::chmod((desktop_ / "locked.txt").c_str(), 0);
  const std::string d = desktop_.string();
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"FOLDERID_Desktop/my%20file.txt", 200,
       Exists("FOLDERID_Desktop/my file.txt", d + "/my file.txt", true)},
      {"FOLDERID_Desktop%5Cmy%20file.txt", 200,
       Exists("FOLDERID_Desktop\\\\my file.txt", d + "/my file.txt", true)},
      {"FOLDERID_Desktop/caf%C3%A9.txt", 200,
       Exists("FOLDERID_Desktop/caf\xC3\xA9.txt", d + "/caf\xC3\xA9.txt", true)},
      // An escape at the very end is decoded too.
      {"FOLDERID_Desktop/caf%C3%A9", 200,
       Exists("FOLDERID_Desktop/caf\xC3\xA9", d + "/caf\xC3\xA9", true)},
      // No access is asked for, so a file without permissions still exists.
      {"FOLDERID_Desktop/locked.txt", 200,
       Exists("FOLDERID_Desktop/locked.txt", d + "/locked.txt", true)},
      {"FOLDERID_Desktop", 200, Exists("FOLDERID_Desktop", d, false)},
      {"FOLDERID_Desktop/none.txt", 200, Exists("FOLDERID_Desktop/none.txt", d + "/none.txt", false)},
      {"", 400, Error("no path")},
  };
  for (const auto& c : cases) {
    Answer a = Get("http://localhost/ferrolinksvc/file/exists/" + c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // File names are bytes: an escape that is no part of a UTF-8 character names that byte, and
  // spoils no valid character beside it.
  std::ofstream(desktop_ / "caf\xE9.txt") << "x";
  std::ofstream(desktop_ / "caf\xC3\xA9\xE9.txt") << "x";
  for (const char* escaped : {"caf%E9.txt", "caf%C3%A9%E9.txt", "caf%c3%a9%e9.txt"}) {
    const std::string body = Get("http://localhost/ferrolinksvc/file/exists/FOLDERID_Desktop/" +
                                 std::string(escaped)).body;
    EXPECT_NE(body.find("\"exists\" : \"true\""), std::string::npos) << escaped << body;
  }
  // A URL of the platform's longest, 2083 characters, is answered; a longer one reaches no route
  // (it goes to the network, as any URL the bridge does not claim), so its path can never
  // decode to more than the platform's buffer holds.
  const std::string prefix = "http://localhost/ferrolinksvc/file/exists/";
  const std::string longest = prefix + std::string(2083 - prefix.size(), 'b');
  EXPECT_EQ(Get(longest).status, 200);
  const Answer tooLong = Get(longest + "b");
  EXPECT_EQ(tooLong.status, 404);
  EXPECT_EQ(tooLong.body, "");
}

TEST_F(FileRequests, LaunchOpensTheExpandedPathWithoutAShell) {
  const std::string name = "a b;$(touch pwned)'.txt";
  std::ofstream(desktop_ / name) << "x";
  const std::string release = (home_.path() / "release").string();
  env_.Set("OPENER_HOLD", release);
  Answer a = Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/a%20b;$(touch%20pwned)'.txt");
  const std::string expanded = (desktop_ / name).string();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"expanded_path\" : \"" + expanded + "\",\n    \"status\" : 259\n}");
  for (int i = 0; i < 500 && !fs::exists(home_.path() / "record"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(home_.path() / "record"), "1\n" + expanded + "\n");
  ReleaseOpener(release, (home_.path() / "record").string());
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(desktop_ / "pwned"));

  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/none.exe").body,
            "{\n    \"expanded_path\" : \"" + desktop_.string() + "/none.exe\",\n    \"status\" : 2\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/").body, Error("no cmd"));
  std::string tooLong;
  for (int i = 0; i < 2084; ++i) tooLong += "%62";
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/" + tooLong).status, 404);  // no route
}

TEST_F(FileRequests, ShortcutIsAnInternetShortcutOnTheDesktop) {
  Answer a = Get("http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1/a?b=1&title=My%20Site");
  EXPECT_EQ(a.status, 200);
  const fs::path file = desktop_ / "My Site.url";
  EXPECT_EQ(a.body, "{\n    \"shortcut_path\" : \"" + file.string() + "\"\n}");
  EXPECT_EQ(ReadFile(file), "[InternetShortcut]\r\nURL=http://127.0.0.1/a?b=1\r\n");

  // Captures are greedy: the title is what follows the last "&title=". No scheme is guessed.
  Get("http://localhost/ferrolinksvc/shortcut?url=example.com&title=x&title=Again");
  EXPECT_EQ(ReadFile(desktop_ / "Again.url"), "[InternetShortcut]\r\nURL=example.com&title=x\r\n");

  // A title with a separator names a sub-folder that does not exist: the save fails, and the
  // page hears it (ERROR_PATH_NOT_FOUND as an HRESULT) rather than a path to no file.
  const int pathNotFound = static_cast<int>(0x80070003u);
  Answer sub = Get("http://localhost/ferrolinksvc/shortcut?url=http://h/&title=Sub/Name");
  EXPECT_EQ(sub.status, 500);
  EXPECT_EQ(sub.body, Error("Save", pathNotFound));
  EXPECT_FALSE(fs::exists(desktop_ / "Sub"));

  struct Case {
    std::string query;
    int status;
    std::string body;
  } errors[] = {
      {"url=&title=x", 400, Error("no url")},
      {"url=http://h/&title=", 400, Error("no title")},
      // Titles may not lead off the desktop.
      {"url=http://h/&title=../escaped", 400, Error("bad title")},
      {"url=http://h/&title=..\\..\\escaped", 400, Error("bad title")},
      {"url=http://h/&title=a/../../escaped", 400, Error("bad title")},
  };
  for (const auto& c : errors) {
    Answer e = Get("http://localhost/ferrolinksvc/shortcut?" + c.query);
    EXPECT_EQ(e.status, c.status) << c.query;
    EXPECT_EQ(e.body, c.body) << c.query;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "escaped.url"));
  EXPECT_FALSE(fs::exists(home_.path().parent_path() / "escaped.url"));
  // Nothing but the two shortcuts was left on the desktop (no temporary files).
  int files = 0;
  for (const auto& e : fs::directory_iterator(desktop_)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);

  // No desktop folder at all: the same.
  fs::remove_all(desktop_);
  Answer none = Get("http://localhost/ferrolinksvc/shortcut?url=http://h/&title=Name");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, Error("Save", pathNotFound));
}

}  // namespace
