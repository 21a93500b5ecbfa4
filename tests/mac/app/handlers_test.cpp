/*
 * Drives the startup handlers end to end: each test builds a request under the ferrolinksvc path,
 * sends it through a MacInterceptor with InterceptAndWait, and compares status and body. SetUp
 * gives every test a fresh scratch root and home, fake opener scripts chosen through LUMEN_OPENER,
 * and registers the camera protocol and the handlers before any call. The cases show two kinds of
 * failure: an error body with status 200 for input the handler rejects itself, and status 500 with
 * an empty body when the load fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mac/app/startup_handlers.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "tests/mac/scratch_home.h"

namespace fs = std::filesystem;

namespace lumen::mac {
namespace {

using testing_support::Slurp;
using testing_support::WriteText;

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root means no scratch directory exists; the fatal assertion stops SetUp, so no test
    // body runs with paths relative to the working directory.
    root_ = testing_support::MakeScratchRoot("mac-handlers");
    ASSERT_FALSE(root_.empty());
    home_ = root_ / "home";
    testing_support::UseScratchHome(root_);
    // The opener records what it was asked to open and succeeds.
    WriteText(root_ / "opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (root_ / "opened").string() + "\"\n", true);
    WriteText(root_ / "refusing-opener", "#!/bin/sh\nexit 3\n", true);
    // Every test starts with the recording opener; the final 1 makes setenv overwrite whatever an
    // earlier test left.
    setenv("LUMEN_OPENER", (root_ / "opener").c_str(), 1);
    CameraURLProtocol::registerProtocol();
    RegisterStartupHandlers();
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Result {
    int status;
    std::string body;
  };
  // A result that is not a BridgeAnswer becomes status -1, which no case expects, so a declined
  // request fails the comparison instead of passing unnoticed.
  Result Call(const std::string& tail, const std::string& method = "GET") {
    lumen::net::BridgeRequest r;
    r.method = method;
    r.url = "http://localhost/ferrolinksvc" + tail;
    auto outcome = lumen::net::InterceptAndWait(core_, r);
    auto* answer = std::get_if<lumen::net::BridgeAnswer>(&outcome);
    if (!answer) return {-1, "declined"};
    return {answer->status, answer->body};
  }
  std::string Opened() { return fs::exists(root_ / "opened") ? Slurp(root_ / "opened") : ""; }

  fs::path root_, home_;
  MacInterceptor core_;
};

constexpr const char* kError400 = "{ 'error_response' : 400 }";
constexpr const char* kError500 = "{ 'error_response' : 500 }";

// The query is percent-decoded twice: "a%2520b" becomes "a%20b", then "a b", and "100%2525" ends
// as "100%". The path part matches in any case, and a missing or empty query gives the 400 body.
TEST_F(HandlersTest, FileExistsDecodesTwice) {
  fs::create_directories(root_ / "a b");
  const std::string dir = root_.string();
  struct Case {
    std::string tail;
    int status;
    std::string body;
  } cases[] = {
      {"/file/exists?/tmp", 200, "{\n \"path\" : \"/tmp\",\n \"exists\" : true}"},
      {"/FILE/EXISTS?" + dir + "/a%2520b", 200, "{\n \"path\" : \"" + dir + "/a b\",\n \"exists\" : true}"},
      {"/file/exists?" + dir + "/nothing", 200, "{\n \"path\" : \"" + dir + "/nothing\",\n \"exists\" : false}"},
      {"/file/exists", 200, kError400},
      {"/file/exists?", 200, kError400},
      {"/file/exists?/tmp/100%2525", 200, "{\n \"path\" : \"/tmp/100%\",\n \"exists\" : false}"},
  };
  for (const auto& c : cases) {
    Result r = Call(c.tail);
    EXPECT_EQ(r.status, c.status) << c.tail;
    EXPECT_EQ(r.body, c.body) << c.tail;
  }
}

TEST_F(HandlersTest, GetOnlyHandlersFailTheLoadForOtherMethods) {
  // Each of these fails the load for POST, while the method name itself compares in any case, as
  // the lowercase "get" shows.
  for (const char* tail : {"/file/exists?/tmp", "/platform", "/system?/bin/true", "/launch?/tmp", "/geolocation"}) {
    Result r = Call(tail, "POST");
    EXPECT_EQ(r.status, 500) << tail;
    EXPECT_EQ(r.body, "") << tail;
  }
  EXPECT_EQ(Call("/platform", "get").status, 200);
}

TEST_F(HandlersTest, PlatformReportsFamilyAndKernelVersion) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string machine = u.machine;
  // Expected family: x86_64, i686 and i386 give "x86", any machine starting with "ppc" gives
  // "ppc", and every other machine gives "unknown".
  std::string family = machine == "x86_64" || machine == "i686" || machine == "i386" ? "x86"
                       : machine.rfind("ppc", 0) == 0                                 ? "ppc"
                                                                                      : "unknown";
  int major = 0, minor = 0, patch = 0;
  // Only three numbers of the kernel release are kept; missing ones stay 0, so a release "23.1" is
  // expected as "23.1.0".
  std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
  std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  EXPECT_EQ(Call("/platform").body, "{\n \"platform\" : \"MacOS\",\n \"architecture\" : \"" + family +
                                        "\",\n \"version\" : \"" + version + "\"}");
  EXPECT_EQ(Call("/platform?anything").status, 200);
}

TEST_F(HandlersTest, BundleVersionFromTheNewestRelease) {
  // 2.0.1 is both the highest version and the latest date here, so the expected answer holds
  // whichever of the two the handler ranks by.
  WriteText(root_ / "data/metainfo/org.example.Tool.metainfo.xml",
            "<?xml version=\"1.0\"?>\n<component type=\"desktop-application\">\n"
            "  <id>org.example.Tool</id>\n  <releases>\n"
            "    <release version=\"1.9\" date=\"2020-05-01\"/>\n"
            "    <release version=\"2.0.1\" date=\"2023-02-10\"/>\n"
            "    <release version=\"2.0\" timestamp=\"1600000000\"/>\n  </releases>\n</component>\n");
  WriteText(root_ / "data-home/applications/org.example.NoVersion.desktop",
            "[Desktop Entry]\nType=Application\nName=No Version\nExec=true\n");
  struct Case {
    std::string tail;
    int status;
    std::string body;
  } cases[] = {
      {"/bundle/version?org.example.Tool", 200, "{\n \"bundleid\" : \"org.example.Tool\",\n \"version\" : \"2.0.1\"}"},
      {"/bundle/version/org.example.Tool.desktop", 200,
       "{\n \"bundleid\" : \"org.example.Tool.desktop\",\n \"version\" : \"2.0.1\"}"},
      {"/bundle/version?com.nobody.Nothing", 200, "{\n \"bundleid\" : \"com.nobody.Nothing\",\n \"version\" : false}"},
      {"/bundle/version?..%2Fmetainfo%2Forg.example.Tool.metainfo.xml", 200,
       "{\n \"bundleid\" : \"../metainfo/org.example.Tool.metainfo.xml\",\n \"version\" : false}"},
      {"/bundle/version?org.example.NoVersion", 500, ""},
      {"/bundle/version", 200, kError400},
  };
  // The id may come as a query or as a path segment, where a ".desktop" suffix still finds the
  // tool and is echoed back; an unknown id or a relative path answers false, and an entry with no
  // version fails the load.
  for (const auto& c : cases) {
    Result r = Call(c.tail, "POST");  // any method
    EXPECT_EQ(r.status, c.status) << c.tail;
    EXPECT_EQ(r.body, c.body) << c.tail;
  }
}

// The query is split at each blank into program and arguments, with no shell: "%20%20" yields an
// empty argument, and ";false" stays part of touch's file name, so status 0 is touch's and
// "ran;false" exists afterwards.
TEST_F(HandlersTest, SystemRunsWithoutAShellAndAnswersTheExitStatus) {
  const std::string marker = (root_ / "ran").string();
  struct Case {
    std::string tail;
    int status;
    std::string body;
  } cases[] = {
      {"/system?/bin/true", 200, "{\n \"status\" : 0}"},
      {"/system?/usr/bin/false", 200, "{\n \"status\" : 1}"},
      {"/system?/usr/bin/test%20a%20=%20a", 200, "{\n \"status\" : 0}"},
      // Two blanks give an empty argument: test "" a is a syntax error (2), not "test a" (0).
      {"/system?/usr/bin/test%20%20a", 200, "{\n \"status\" : 2}"},
      // Shell syntax is passed through as plain arguments.
      {"/system?/usr/bin/touch%20" + marker + ";false", 200, "{\n \"status\" : 0}"},
      {"/system?/no/such/program", 500, ""},
      {"/system", 200, kError400},
  };
  for (const auto& c : cases) {
    Result r = Call(c.tail);
    EXPECT_EQ(r.status, c.status) << c.tail;
    EXPECT_EQ(r.body, c.body) << c.tail;
  }
  EXPECT_TRUE(fs::exists(marker + ";false"));
}

TEST_F(HandlersTest, ShowUrlAndLaunchGoThroughTheOpener) {
  WriteText(root_ / "doc.txt", "x");
  const std::string doc = (root_ / "doc.txt").string();
  EXPECT_EQ(Call("/web/browse?http://127.0.0.1:9/page%3Fa=1%20trailing%20words").body, "{\n \"status\" : 0}");
  EXPECT_EQ(Call("/launch?" + doc).body, "{\n \"status\" : 0}");
  EXPECT_EQ(Opened(), "http://127.0.0.1:9/page?a=1\n" + doc + "\n");

  // Refused without reaching the opener: no scheme, no file.
  EXPECT_EQ(Call("/web/browse?-not-a-url").body, "{\n \"status\" : 500}");
  EXPECT_EQ(Call("/launch?" + doc + ".missing").body, "{\n \"status\" : 500}");
  EXPECT_EQ(Opened(), "http://127.0.0.1:9/page?a=1\n" + doc + "\n");

  // An opener exiting with 3, or one that does not exist, turns into status 500 in the body rather
  // than a failed load.
  setenv("LUMEN_OPENER", (root_ / "refusing-opener").c_str(), 1);
  EXPECT_EQ(Call("/web/browse?http://127.0.0.1:9/").body, "{\n \"status\" : 500}");
  EXPECT_EQ(Call("/launch?" + doc).body, "{\n \"status\" : 500}");
  setenv("LUMEN_OPENER", (root_ / "no-such-opener").c_str(), 1);
  EXPECT_EQ(Call("/launch?" + doc).body, "{\n \"status\" : 500}");

  EXPECT_EQ(Call("/web/browse").body, kError400);
  EXPECT_EQ(Call("/launch?").body, kError400);

  // An opener that goes on running (a browser in the foreground) has taken the request: the
  // answer does not wait for its end.
  const fs::path ended = root_ / "slow-opener-ended";
  // The slow opener touches its marker only after eight seconds, so a missing marker right after
  // both calls shows each answer came back while the opener still ran.
  WriteText(root_ / "slow-opener", "#!/bin/sh\nsleep 8\ntouch '" + ended.string() + "'\n", true);
  setenv("LUMEN_OPENER", (root_ / "slow-opener").c_str(), 1);
  EXPECT_EQ(Call("/web/browse?http://127.0.0.1:9/").body, "{\n \"status\" : 0}");
  EXPECT_EQ(Call("/launch?" + doc).body, "{\n \"status\" : 0}");
  EXPECT_FALSE(fs::exists(ended));
}

// The file goes to the scratch home's Desktop as the title plus ".url", with carriage returns as
// line ends.
TEST_F(HandlersTest, ShortcutWritesTheInternetShortcutOnTheDesktop) {
  const fs::path desktop = home_ / "Desktop";
  Result r = Call("/shortcut?url=http://127.0.0.1/start&title=Example");
  EXPECT_EQ(r.body, "{\n \"status\" : 0}");
  EXPECT_EQ(Slurp(desktop / "Example.url"), "[InternetShortcut]\rURL=http://127.0.0.1/start\r");

  // Replaces an existing file; the URL is cut at a further "="; names compare in any case.
  r = Call("/shortcut?URL=http://127.0.0.1/p%3Fq=1&Title=Example");
  EXPECT_EQ(r.body, "{\n \"status\" : 0}");
  // Decoding gives "p?q=1"; only the part before the next "=" survives, hence "p?q".
  EXPECT_EQ(Slurp(desktop / "Example.url"), "[InternetShortcut]\rURL=http://127.0.0.1/p?q\r");

  struct Case {
    std::string tail;
    int status;
    std::string body;
  } cases[] = {
      {"/shortcut", 200, kError400},
      {"/shortcut?title=T&url=http://x", 200, kError400},
      {"/shortcut?url=http://x&title=T&extra=1", 200, kError400},
      {"/shortcut?url=http://x", 200, kError400},
      {"/shortcut?url=http://x&name=T", 200, kError400},
      {"/shortcut?url=http://x&title=..%2F..%2Foutside", 200, kError400},
      {"/shortcut?url=http://x&title=%2Ftmp%2Fabs", 200, kError400},
      {"/shortcut?url=http://x/%C3%A9&title=T", 200, kError500},
      // A line break in the address would add lines of its own to the file.
      {"/shortcut?url=http://x/%0D%0AURL=file:///etc&title=T", 200, kError400},
      {"/shortcut?url=http://x/%0Ay&title=T", 200, kError400},
      {"/shortcut?url&title=T", 500, ""},
  };
  // The query must be exactly url, then title, nothing more; a title leaving the desktop or a line
  // break in the URL gives 400, a non-ASCII URL byte gives the 500 body, and "url" with no value
  // fails the load.
  for (const auto& c : cases) {
    r = Call(c.tail);
    EXPECT_EQ(r.status, c.status) << c.tail;
    EXPECT_EQ(r.body, c.body) << c.tail;
  }
  EXPECT_FALSE(fs::exists(root_ / "outside.url"));
  EXPECT_FALSE(fs::exists(home_ / "outside.url"));
  EXPECT_FALSE(fs::exists(desktop / "T.url"));
  // Only the shortcut itself is on the desktop: no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 1);

  // With the Desktop folder gone the handler answers the 500 body instead of creating the folder.
  fs::remove_all(desktop);
  EXPECT_EQ(Call("/shortcut?url=http://x&title=T").body, kError500);
}

// The region is the part of LC_ALL after "_", cut at "." or "@": two letters answer geo_iso2,
// "419" answers geo_iso3, no region gives the 500 body, and four letters fail the load.
TEST_F(HandlersTest, LocaleCountryCode) {
  struct Case {
    const char* lc_all;
    int status;
    std::string body;
  } cases[] = {
      {"de_DE.UTF-8", 200, "{\n \"geo_iso2\" : \"DE\"}"},
      {"sr_RS@latin", 200, "{\n \"geo_iso2\" : \"RS\"}"},
      {"es_419", 200, "{\n \"geo_iso3\" : \"419\"}"},
      {"C", 200, kError500},
      {"en", 200, kError500},
      {"xx_ABCD", 500, ""},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    Result r = Call("/geolocation");
    EXPECT_EQ(r.status, c.status) << c.lc_all;
    EXPECT_EQ(r.body, c.body) << c.lc_all;
  }
}

}  // namespace
}  // namespace lumen::mac
