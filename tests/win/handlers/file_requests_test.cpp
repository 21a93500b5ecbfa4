// File exists, launch and shortcut routes against real files and a real opener program: on Linux
// on a desktop folder of the test's own; on Windows on the user's desktop as the system names it,
// in files whose names are the test process's own, removed at the end.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/text/utf.h"
#include "tests/win/answer_text.h"
#include "tests/win/handlers/scratch.h"
#include "tests/win/sys/test_opener.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"
#include "win/sys/known_folders.h"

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
#ifdef _WIN32
    // The desktop is the user's, shared with every other program: the test's files carry the
    // process's id in their names.
    prefix_ = "lumen-test-" + std::to_string(ThisProcessId()) + "-";
    std::wstring desktop;
    ASSERT_EQ(GetShellFolderPath(CSIDL_DESKTOP, desktop), 0);
    desktop_ = fs::path(desktop);
    fs::create_directories(desktop_);
    RemoveOwnFiles();
#else
    env_.Set("HOME", home_.str());
    env_.Set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
    desktop_ = home_.path() / "Desktop";
    fs::create_directories(desktop_);
#endif
    env_.Set("LUMEN_OPENER", OpenerProgram(home_.path()));
    env_.Set("OPENER_RECORD", Record());
    env_.Unset("OPENER_HOLD");
  }
  void TearDown() override {
#ifdef _WIN32
    RemoveOwnFiles();
#endif
  }
  void RemoveOwnFiles() {
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(desktop_, ignored)) {
      if (Utf8Path(e.path().filename()).rfind(prefix_, 0) == 0) fs::remove_all(e.path(), ignored);
    }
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
  // A path as an answer's JSON text writes it.
  static std::string Json(const std::string& utf8) {
    std::string text;
    for (char c : utf8) {
      if (c == '\\') text += '\\';
      text += c;
    }
    return text;
  }
  // The desktop, or a file on it, as the routes expand and answer it.
  std::string Desktop() const { return Json(Utf8Path(desktop_)); }
  std::string OnDesktop(const std::string& name) const { return Json(Utf8Path(File(name))); }
  fs::path File(const std::string& utf8) const {
#ifdef _WIN32
    return desktop_ / fs::path(lumen::text::Utf8ToWide(utf8));
#else
    return desktop_ / utf8;  // the bytes as they are
#endif
  }
  std::string Record() const { return home_.str() + "/record"; }
  int OwnFiles() const {
    int files = 0;
    for (const auto& e : fs::directory_iterator(desktop_))
      files += e.is_regular_file() && Utf8Path(e.path().filename()).rfind(prefix_, 0) == 0;
    return files;
  }

  ScratchDir home_{"lumen-files"};
  EnvScope env_;
  fs::path desktop_;
  std::string prefix_;  // of every file name the test makes on the desktop
};

TEST_F(FileRequests, FileExistsAnswersForFilesOnly) {
  const std::string p = prefix_;
  std::ofstream(File(p + "my file.txt")) << "x";
  std::ofstream(File(p + "caf\xC3\xA9.txt")) << "x";
  std::ofstream(File(p + "caf\xC3\xA9")) << "x";
  std::ofstream(File(p + "locked.txt")) << "x";
#ifndef _WIN32
  ::chmod(File(p + "locked.txt").c_str(), 0);
#endif
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"FOLDERID_Desktop/" + p + "my%20file.txt", 200,
       Exists("FOLDERID_Desktop/" + p + "my file.txt", OnDesktop(p + "my file.txt"), true)},
      {"FOLDERID_Desktop%5C" + p + "my%20file.txt", 200,
       Exists("FOLDERID_Desktop\\\\" + p + "my file.txt", OnDesktop(p + "my file.txt"), true)},
      {"FOLDERID_Desktop/" + p + "caf%C3%A9.txt", 200,
       Exists("FOLDERID_Desktop/" + p + "caf\xC3\xA9.txt", OnDesktop(p + "caf\xC3\xA9.txt"), true)},
      // An escape at the very end is decoded too.
      {"FOLDERID_Desktop/" + p + "caf%C3%A9", 200,
       Exists("FOLDERID_Desktop/" + p + "caf\xC3\xA9", OnDesktop(p + "caf\xC3\xA9"), true)},
      // No access is asked for, so a file without permissions still exists.
      {"FOLDERID_Desktop/" + p + "locked.txt", 200,
       Exists("FOLDERID_Desktop/" + p + "locked.txt", OnDesktop(p + "locked.txt"), true)},
      {"FOLDERID_Desktop", 200, Exists("FOLDERID_Desktop", Desktop(), false)},
      {"FOLDERID_Desktop/" + p + "none.txt", 200,
       Exists("FOLDERID_Desktop/" + p + "none.txt", OnDesktop(p + "none.txt"), false)},
      {"", 400, Error("no path")},
  };
  for (const auto& c : cases) {
    Answer a = Get("http://localhost/ferrolinksvc/file/exists/" + c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
#ifndef _WIN32
  // File names are bytes: an escape that is no part of a UTF-8 character names that byte, and
  // spoils no valid character beside it. (Windows' names are UTF-16 text.)
  std::ofstream(desktop_ / "caf\xE9.txt") << "x";
  std::ofstream(desktop_ / "caf\xC3\xA9\xE9.txt") << "x";
  for (const char* escaped : {"caf%E9.txt", "caf%C3%A9%E9.txt", "caf%c3%a9%e9.txt"}) {
    const std::string body = Get("http://localhost/ferrolinksvc/file/exists/FOLDERID_Desktop/" +
                                 std::string(escaped)).body;
    EXPECT_NE(body.find("\"exists\" : \"true\""), std::string::npos) << escaped << body;
  }
#endif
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
  const std::string name = prefix_ + "a b;$(touch pwned)'.txt";
  std::ofstream(File(name)) << "x";
  const std::string release = home_.str() + "/release";
  env_.Set("OPENER_HOLD", release);
  Answer a = Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/" + prefix_ +
                 "a%20b;$(touch%20pwned)'.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"expanded_path\" : \"" + OnDesktop(name) + "\",\n    \"status\" : 259\n}");
  for (int i = 0; i < 500 && !fs::exists(home_.path() / "record"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ReadFile(home_.path() / "record"), "1\n" + Utf8Path(File(name)) + "\n");
  ReleaseOpener(release, Record());
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(desktop_ / "pwned"));

  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/" + prefix_ + "none.exe").body,
            "{\n    \"expanded_path\" : \"" + OnDesktop(prefix_ + "none.exe") + "\",\n    \"status\" : 2\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/").body, Error("no cmd"));
  std::string tooLong;
  for (int i = 0; i < 2084; ++i) tooLong += "%62";
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/" + tooLong).status, 404);  // no route
}

TEST_F(FileRequests, ShortcutIsAnInternetShortcutOnTheDesktop) {
  const std::string p = prefix_;
  Answer a = Get("http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1/a?b=1&title=" + p + "My%20Site");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\n    \"shortcut_path\" : \"" + OnDesktop(p + "My Site.url") + "\"\n}");
  EXPECT_EQ(ReadFile(File(p + "My Site.url")), "[InternetShortcut]\r\nURL=http://127.0.0.1/a?b=1\r\n");

  // Captures are greedy: the title is what follows the last "&title=". No scheme is guessed.
  Get("http://localhost/ferrolinksvc/shortcut?url=example.com&title=x&title=" + p + "Again");
  EXPECT_EQ(ReadFile(File(p + "Again.url")), "[InternetShortcut]\r\nURL=example.com&title=x\r\n");

  // A title with a separator names a sub-folder that does not exist: the save fails, and the
  // page hears it (ERROR_PATH_NOT_FOUND as an HRESULT) rather than a path to no file.
  const int pathNotFound = static_cast<int>(0x80070003u);
  Answer sub = Get("http://localhost/ferrolinksvc/shortcut?url=http://h/&title=" + p + "Sub/Name");
  EXPECT_EQ(sub.status, 500);
  EXPECT_EQ(sub.body, Error("Save", pathNotFound));
  EXPECT_FALSE(fs::exists(File(p + "Sub")));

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
  EXPECT_FALSE(fs::exists(desktop_.parent_path() / "escaped.url"));
  EXPECT_FALSE(fs::exists(desktop_.parent_path().parent_path() / "escaped.url"));
  // Nothing but the two shortcuts was left on the desktop (no temporary files).
  EXPECT_EQ(OwnFiles(), 2);

#ifndef _WIN32
  // No desktop folder at all: the same. (Windows' desktop is the user's, never removed here.)
  fs::remove_all(desktop_);
  Answer none = Get("http://localhost/ferrolinksvc/shortcut?url=http://h/&title=Name");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, Error("Save", pathNotFound));
#endif
}

}  // namespace
