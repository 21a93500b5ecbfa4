// lumenmac's downloads through the bridge, against a real HTTP server on loopback, into a
// scratch home. The removal delay after a download's end is shortened; the main loop that runs
// it is GLib's default context, run on a thread of the test program as the headless program
// does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/bridge.h"
#include "mac/app/download_handlers.h"
#include "mac/app/startup_handlers.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/json_text.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/bridge/qsb_request_router.h"
#include "mac/sys/web_download.h"
#include "tests/common/scratch_mount.h"
#include "tests/mac/scratch_home.h"
#include "tests/win/handlers/loopback_http_server.h"

namespace fs = std::filesystem;
using lumen::test::LoopbackHttpServer;
using lumen::test::Reply;

namespace lumen::mac {
namespace {

using testing_support::Slurp;
using testing_support::WriteText;

// Applied by every fixture test so that the progress URLs of ended downloads go away quickly. The
// environment checks the 10 s default before any test changes it.
constexpr auto kShortDelay = std::chrono::milliseconds(300);

// Builds a body of the given length in which each byte depends on its index. A truncated, shifted
// or mixed-up download therefore fails the comparison with Pattern(size).
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// With no reserved characters allowed, ":", "/" and "?" are all escaped too. The whole file URL
// then fits inside one path segment of a bridge request.
std::string Escaped(const std::string& url) {
  gchar* e = g_uri_escape_string(url.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// A folder that does not exist lists as empty instead of making directory_iterator throw.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each entry of /proc/self/task is one thread of this process.
int ThreadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// One home for the whole program: GLib reads the user's folder names once per process.
class DownloadEnvironment : public ::testing::Environment {
 public:
  // Runs once before all tests, since GLib reads the user's folder names only once per process.
  void SetUp() override {
    root = testing_support::MakeScratchRoot("mac-download");
    ASSERT_FALSE(root.empty());
    // A progress URL answers for ten seconds after its download ended unless a test says less.
    EXPECT_EQ(Downloader::cleanupDelay(), std::chrono::seconds(10));
    testing_support::UseScratchHome(root);
    // With the proxy variables cleared, fetches to the loopback server go straight to it.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    ::umask(022);
    // A loop on GLib's default context (nullptr), run on its own thread. Anything the program
    // schedules on that context, such as the removal after the delay, fires there.
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  void TearDown() override {
    // Quitting is queued as an idle source on the default context, so it runs on the loop's own
    // thread. join then waits for g_main_loop_run to return before the loop is freed.
    GSource* stop = g_idle_source_new();
    g_source_set_callback(stop, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_, nullptr);
    g_source_attach(stop, nullptr);
    g_source_unref(stop);
    thread_.join();
    g_main_loop_unref(loop_);
    // The scratch root goes only after the loop thread has stopped.
    fs::remove_all(root);
  }
  static inline fs::path root;

 private:
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Registering at namespace scope has gtest run this SetUp before the first test and TearDown after
// the last. gtest takes ownership of the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DownloadEnvironment);

class MacDownload : public ::testing::Test {
 protected:
  // Every test starts with empty Downloads and Desktop folders, Downloads named as the download
  // folder, and the short removal delay, whatever an earlier test changed.
  void SetUp() override {
    home_ = DownloadEnvironment::root / "home";
    downloads_ = home_ / "Downloads";
    desktop_ = home_ / "Desktop";
    fs::remove_all(downloads_);
    fs::remove_all(desktop_);
    fs::create_directories(downloads_);
    fs::create_directories(desktop_);
    NameDownloadsFolder("$HOME/Downloads");
    Downloader::setCleanupDelay(kShortDelay);
    CameraURLProtocol::registerProtocol();
    RegisterStartupHandlers();
  }
  void TearDown() override {
    // Stalled replies are released first, so transfers blocked on the server can end and be
    // cancelled.
    server_.ReleaseStalls();
    // No transfer of this test may outlive it.
    NotificationCenter::Default().Post({kCancelDownloadNotification, nullptr, {}});
    // Waits up to 5 s, in 500 steps of 10 ms, for every transfer to finish after the cancel.
    for (int i = 0; i < 500 && WebDownload::ActiveTransfers() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(WebDownload::ActiveTransfers(), 0);
  }

  // Rewrites user-dirs.dirs and has GLib read it again (no download may be running).
  static void NameDownloadsFolder(const std::string& value) {
    // The value is written inside the quotes exactly as given, so "$HOME/..." is left for GLib to
    // expand when it rereads the file.
    WriteText(DownloadEnvironment::root / "config" / "user-dirs.dirs",
              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"" + value + "\"\n");
    g_reload_user_special_dirs_cache();
  }

  struct Result {
    int status;
    std::string body;
  };
  // Sends one request through the interceptor and waits. When the interceptor does not answer the
  // request itself, the result is status -1 with the body "declined".
  Result Fetch(const std::string& url) {
    net::BridgeRequest r;
    r.method = "GET";
    r.url = url;
    auto outcome = net::InterceptAndWait(core_, r);
    auto* answer = std::get_if<net::BridgeAnswer>(&outcome);
    if (!answer) return {-1, "declined"};
    return {answer->status, answer->body};
  }
  Result Call(const std::string& tail) { return Fetch("http://localhost/ferrolinksvc" + tail); }

  struct Started {
    std::string progressURL, cancelURL;
  };
  // A start answer must be status 200 with both URLs. Otherwise a failure is recorded and an empty
  // Started is returned, so the test goes on and its later polls fail instead.
  Started Start(const std::string& fileURL) {
    Result r = Call("/download/" + Escaped(fileURL) + "?timeout=30");
    EXPECT_EQ(r.status, 200) << r.body;
    auto d = DictionaryWithJSONString(r.body);
    if (!d || !d->Find("progressURL") || !d->Find("cancelURL")) {
      ADD_FAILURE() << "not a start answer: " << r.body;
      return {};
    }
    return {d->Find("progressURL")->AsString(), d->Find("cancelURL")->AsString()};
  }

  struct Progress {
    // status stays -1 when the body is not a dictionary with a status. That is how a declined or
    // malformed answer shows up.
    std::int64_t progress = 0, total = 0, status = -1;
    std::optional<std::string> path;
    std::string text;
  };
  Progress Poll(const std::string& progressURL) {
    Progress p;
    Result r = Fetch(progressURL);
    p.text = r.body;
    auto d = DictionaryWithJSONString(r.body);
    if (!d || !d->Find("status")) return p;
    // Numbers are read through their plain decimal text, so large byte counts and -1 both come
    // through as 64-bit integers.
    auto number = [&](const char* key) { return std::stoll(d->Find(key)->NumberAsDecimal().ToPlainString()); };
    p.progress = number("progress");
    p.total = number("total");
    p.status = number("status");
    // path is set only when the answer holds a path key. Refused downloads leave it empty.
    if (const Value* path = d->Find("path")) p.path = path->AsString();
    return p;
  }
  // Polls until `done` holds (10 s at most).
  Progress PollUntil(const std::string& progressURL, const std::function<bool(const Progress&)>& done) {
    Progress p;
    // Up to 1000 polls 10 ms apart, plus the time of each fetch.
    for (int i = 0; i < 1000; ++i) {
      p = Poll(progressURL);
      if (done(p)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "gave up waiting; last answer: " << p.text;
    return p;
  }
  Progress PollUntilEnd(const std::string& progressURL) {
    // Status 0 means still running. Any positive value (200, 206, 404, 500 and so on) means the
    // download has ended.
    return PollUntil(progressURL, [](const Progress& p) { return p.status > 0; });
  }
  // True once `url` is answered by the start handler, as a request without "?" is.
  bool GoneWithin(const std::string& url, std::chrono::milliseconds bound) {
    // A steady clock keeps the bound unaffected by changes to the wall clock.
    auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      // Once a progress or cancel entry is dropped, its URL falls through to the start handler,
      // which answers 400 because it carries no "?".
      if (Fetch(url).body == "{ 'error_response' : 400 }") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path home_, downloads_, desktop_;
  LoopbackHttpServer server_;
  MacInterceptor core_;
};

TEST_F(MacDownload, FetchesIntoTheDownloadsFolderReplacingAnEarlierFile) {
  const std::string body = Pattern(700000);
  // The served path carries a query, but the stored name comes from the path alone. The result is
  // "Setup.dmg", which replaces the earlier file.
  server_.Set("/dir/Setup.dmg?v=2", Reply{200, body});
  WriteText(downloads_ / "Setup.dmg", "the earlier file");

  Result r = Fetch("http://localhost:8123/ferrolinksvc/download/" +
                   Escaped(server_.Url("/dir/Setup.dmg?v=2")) + "?timeout=30");
  ASSERT_EQ(r.status, 200);
  std::smatch m;
  // Both returned URLs repeat the request's host and port and end in a 36-character id of upper
  // hex digits and dashes. The next check requires the two ids to match.
  const std::regex shape(
      "\\{\n \"progressURL\" : \"http://localhost:8123/ferrolinksvc/download/progress/([0-9A-F-]{36})\","
      "\n \"cancelURL\" : \"http://localhost:8123/ferrolinksvc/download/cancel/([0-9A-F-]{36})\"\\}");
  ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
  EXPECT_EQ(m[1], m[2]);
  const std::string progressURL = "http://localhost:8123/ferrolinksvc/download/progress/" + m[1].str();

  Progress done = PollUntilEnd(progressURL);
  const fs::path target = downloads_ / "Setup.dmg";
  // Exact final answer: progress and total both 700000, status 200, and the absolute path of the
  // stored file.
  EXPECT_EQ(done.text, "{\n \"progress\" : 700000,\n \"total\" : 700000,\n \"status\" : 200,\n \"path\" : \"" +
                           target.string() + "\"}");
  EXPECT_EQ(Slurp(target), body);
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{"Setup.dmg"});  // nothing hidden left
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // With the umask of 022 set by the environment, the stored file must be 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  char origin[256] = {};
  // Reads at most 255 bytes, leaving room for the zeroed terminator. When the file system has no
  // user attributes, only a notice is printed and the origin is not compared.
  ssize_t n = ::getxattr(target.c_str(), "user.xdg.origin.url", origin, sizeof origin - 1);
  if (n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
    std::printf("this file system keeps no user attributes; origin not checked\n");
  else
    EXPECT_EQ(std::string(origin, n > 0 ? n : 0), server_.Url("/dir/Setup.dmg?v=2"));
}

TEST_F(MacDownload, TwoAtOnceOnOneThreadAndOneCancelURLCancelsBoth) {
  const int threadsBefore = ThreadCount();
  const int servicesBefore = WebDownload::ServiceThreadsStarted();
  Reply slow{200, Pattern(300000)};
  // Each reply sends 100000 of its 300000 bytes and then holds until released, so both transfers
  // stay running for the checks below.
  slow.stallAfter = 100000;
  server_.Set("/a.bin", slow);
  server_.Set("/b.bin", slow);
  Started a = Start(server_.Url("/a.bin"));
  Started b = Start(server_.Url("/b.bin"));
  EXPECT_NE(a.progressURL, b.progressURL);
  EXPECT_NE(a.cancelURL, b.cancelURL);

  // Halfway means still running (status 0), exactly at the stall point, and with the total taken
  // from the reply's length.
  auto halfway = [](const Progress& p) { return p.progress == 100000 && p.total == 300000 && p.status == 0; };
  Progress pa = PollUntil(a.progressURL, halfway);
  Progress pb = PollUntil(b.progressURL, halfway);
  EXPECT_EQ(pa.path, (downloads_ / "a.bin").string());
  EXPECT_EQ(pb.path, (downloads_ / "b.bin").string());
  // Both transfers share the one service thread, made at the first download of the process.
  EXPECT_EQ(WebDownload::ServiceThreadsStarted(), 1);
  // Allows one new thread only when no service thread existed before this test, plus the server's
  // two. Two transfers therefore may not add one thread each.
  EXPECT_LE(ThreadCount(), threadsBefore + (servicesBefore == 0 ? 1 : 0) + 2);  // + the server's two

  // One cancel URL ends both running transfers, and both then report status 206.
  EXPECT_EQ(Fetch(b.cancelURL).body, "{\n \"canceled\" : 1}");
  EXPECT_EQ(Poll(a.progressURL).status, 206);
  EXPECT_EQ(Poll(b.progressURL).status, 206);
  // The cancel URL works once; the progress URLs go once the cancelled transfers have ended.
  EXPECT_TRUE(GoneWithin(b.cancelURL, std::chrono::seconds(5)));
  EXPECT_TRUE(GoneWithin(a.progressURL, std::chrono::seconds(5)));
  EXPECT_TRUE(GoneWithin(b.progressURL, std::chrono::seconds(5)));
  // Cancelled transfers leave nothing in Downloads, neither a finished file nor a hidden part.
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{});
}

TEST_F(MacDownload, ProgressURLAnswersUntilTheDelayAfterTheEndThenLeaves) {
  // A 2 s delay keeps the finished download listed long enough for the cancel below.
  Downloader::setCleanupDelay(std::chrono::seconds(2));
  server_.Set("/done.bin", Reply{200, "done"});
  Started s = Start(server_.Url("/done.bin"));
  ASSERT_EQ(PollUntilEnd(s.progressURL).status, 200);
  // Within the delay a cancel still marks the finished download cancelled.
  Started other = Start("http://127.0.0.1:1/other.bin");
  EXPECT_EQ(Fetch(other.cancelURL).body, "{\n \"canceled\" : 1}");
  Progress after = Poll(s.progressURL);
  EXPECT_EQ(after.status, 206);
  // Progress stays at 4, the length of "done". The stored file is kept even though the status now
  // reads 206.
  EXPECT_EQ(after.progress, 4);
  EXPECT_EQ(Slurp(downloads_ / "done.bin"), "done");
  // The 6 s bound covers the 2 s delay with margin.
  EXPECT_TRUE(GoneWithin(s.progressURL, std::chrono::seconds(6)));
}

TEST_F(MacDownload, WithoutALengthTotalIsMinusOneAndProgressTakesItAtTheEnd) {
  // The third field set to false serves the body without a length, so total reads -1 while the
  // transfer runs.
  Reply noLength{200, Pattern(90000), false};
  noLength.stallAfter = 30000;
  server_.Set("/nolength.bin", noLength);
  Started s = Start(server_.Url("/nolength.bin"));
  Progress running = PollUntil(s.progressURL, [](const Progress& p) { return p.progress == 30000; });
  EXPECT_EQ(running.total, -1);
  EXPECT_EQ(running.status, 0);
  server_.ReleaseStalls();
  Progress done = PollUntilEnd(s.progressURL);
  EXPECT_EQ(done.status, 200);
  // At the end progress reads -1 as well, equal to the unknown total, though all 90000 bytes were
  // written.
  EXPECT_EQ(done.progress, -1);
  EXPECT_EQ(done.total, -1);
  EXPECT_EQ(Slurp(downloads_ / "nolength.bin"), Pattern(90000));
}

TEST_F(MacDownload, FailuresReportTheirStatusAndWriteNothing) {
  // The connection is reset after 20000 of 50000 bytes instead of holding, which ends the transfer
  // part way.
  Reply cut{200, Pattern(50000)};
  cut.stallAfter = 20000;
  cut.resetAtStall = true;
  server_.Set("/cut.bin", cut);
  server_.Set("/gone.bin", Reply{410, "gone"});
  // A file already named like the 404 target must stay untouched by the failed download.
  WriteText(downloads_ / "missing.bin", "kept");
  struct Case {
    std::string url;
    int status;
  } cases[] = {
      {server_.Url("/missing.bin"), 404},  // the server's own code
      {server_.Url("/gone.bin"), 410},
      {server_.Url("/cut.bin"), 500},  // cut off part way
      {"http://127.0.0.1:1/refused.bin", 500},
      {"ftp://127.0.0.1/file.bin", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Started s = Start(c.url);
    Progress done = PollUntilEnd(s.progressURL);
    EXPECT_EQ(done.status, c.status);
  }
  // Only the file written beforehand remains, so no failed transfer left a partial or hidden file.
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{"missing.bin"});
  EXPECT_EQ(Slurp(downloads_ / "missing.bin"), "kept");
}

// Each refusal rule beside a name just inside it. A refused name ends the download at once
// with status 500, before anything is asked of the server; an accepted one is fetched and
// stored under its decoded name.
TEST_F(MacDownload, HostileFileNamesAreRefusedAndNeverWritten) {
  std::string e127, e128;  // "é" is two bytes: 127 of them and an "a" fill the 255 exactly
  // Each escape pair decodes to two bytes. The 127 of e127 plus "a" make exactly 255 bytes, and
  // the 128 of e128 make 256.
  for (int i = 0; i < 127; ++i) e127 += "%C3%A9";
  for (int i = 0; i < 128; ++i) e128 += "%C3%A9";
  std::string longestTwoByte;
  for (int i = 0; i < 127; ++i) longestTwoByte += "\u00E9";
  longestTwoByte += "a";
  struct Case {
    std::string path;  // as the server is asked for it
    std::string name;  // the file it becomes; empty when refused
  } cases[] = {
      // Leaving the folder or naming it.
      {"/ok/", ""},
      {"/.", ""},
      {"/..", ""},
      {"/%2e%2e", ""},
      {"/a/..%2F..%2Fescape.sh", ""},
      {"/a%2Fb", ""},
      {"/a%00b", ""},
      // Hidden: a leading dot, escaped or not; dots elsewhere are ordinary.
      {"/a.txt", "a.txt"},
      {"/.a.txt", ""},
      {"/%2Ea.txt", ""},
      {"/.my%20file", ""},
      {"/my%20file", "my file"},
      {"/a..b.", "a..b."},
      // A backslash, against its neighbours; an escaped escape is a literal "%5C".
      {"/a%5Cb", ""},
      {"/a%5cb", ""},
      {"/a%5Db", "a]b"},
      {"/a%255Cb", "a%5Cb"},
      // C0 controls and DEL, against the space and the tilde beside them.
      {"/a%0Ab", ""},
      {"/a%0Db", ""},
      {"/a%09b", ""},
      {"/a%1Fb", ""},
      {"/a%20b", "a b"},
      {"/a~b", "a~b"},
      {"/a%7Fb", ""},
      {"/a%250Ab", "a%0Ab"},
      // C1 controls (U+0080 to U+009F, NEL among them), against the no-break space after them.
      {"/a%C2%80b", ""},
      {"/a%C2%85b", ""},
      {"/a%C2%9Fb", ""},
      {"/a%C2%A0b", "a\u00A0b"},
      // Direction controls and line separators, each range against its neighbours.
      {"/a%D8%9Bb", "a\u061Bb"},
      {"/a%D8%9Cb", ""},                  // U+061C
      {"/a%E2%80%8Bb", "a\u200Bb"},       // zero-width space: invisible, but moves nothing
      {"/a%E2%80%8Db", "a\u200Db"},       // zero-width joiner
      {"/a%E2%80%8Eb", ""},               // U+200E
      {"/a%E2%80%8Fb", ""},               // U+200F
      {"/a%E2%80%90b", "a\u2010b"},
      {"/a%E2%80%A7b", "a\u2027b"},
      {"/a%E2%80%A8b", ""},               // line separator
      {"/a%E2%80%A9b", ""},               // paragraph separator
      {"/a%E2%80%AAb", ""},               // U+202A
      {"/a%E2%80%AEtxt.exe", ""},         // U+202E
      {"/a%e2%80%aetxt.exe", ""},
      {"/a%E2%80%AFb", "a\u202Fb"},
      {"/a%E2%81%A5b", "a\u2065b"},
      {"/a%E2%81%A6b", ""},               // U+2066
      {"/a%E2%81%A9b", ""},               // U+2069
      {"/a%E2%81%AAb", "a\u206Ab"},
      // Not UTF-8 once decoded: cut short, a byte that never starts one, the long form of "/",
      // a surrogate.
      {"/caf%C3%A9", "caf\u00E9"},
      {"/caf%C3", ""},
      {"/caf%FF", ""},
      {"/%C0%AFetc", ""},
      {"/a%ED%A0%80b", ""},
      // The longest name counts bytes, not characters.
      {"/" + e127 + "a", longestTwoByte},
      {"/" + e128, ""},
  };
  std::vector<std::string> fetched, stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each body names its own path, so a stored file's content shows which request produced it.
    server_.Set(c.path, Reply{200, "payload of " + c.path});
    Progress done = PollUntilEnd(Start(server_.Url(c.path)).progressURL);
    // An empty expected name means refused: the download ends with 500 and its answer carries no
    // path.
    if (c.name.empty()) {
      EXPECT_EQ(done.status, 500);
      EXPECT_FALSE(done.path.has_value());
      continue;
    }
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.path, (downloads_ / c.name).string());
    EXPECT_EQ(Slurp(downloads_ / c.name), "payload of " + c.path);
    fetched.push_back(c.path);
    stored.push_back(c.name);
  }
  // Refused before asking: the server heard only of the accepted ones.
  EXPECT_EQ(server_.Requests(), fetched);
  // Sorted to match the sorted folder listing.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(Names(downloads_), stored);
  // Nothing escaped into the home folder beside Desktop and Downloads.
  EXPECT_EQ(Names(home_), (std::vector<std::string>{"Desktop", "Downloads"}));
  EXPECT_FALSE(fs::exists(DownloadEnvironment::root / "escape.sh"));
}

TEST_F(MacDownload, ANameAtTheFileSystemsLimitIsKeptOneLongerFailsAndLeavesNothing) {
  // 255 bytes is the longest name kept; 256 is one byte over.
  const std::string longest(255, 'n'), tooLong(256, 'n');
  server_.Set("/" + longest, Reply{200, "fits"});
  server_.Set("/" + tooLong, Reply{200, "does not"});
  EXPECT_EQ(PollUntilEnd(Start(server_.Url("/" + longest)).progressURL).status, 200);
  EXPECT_EQ(PollUntilEnd(Start(server_.Url("/" + tooLong)).progressURL).status, 500);
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{longest});
  // The 256-byte name was refused before any request, so the server saw only the first one.
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"/" + longest});  // refused before asking
}

TEST_F(MacDownload, AServerQuietForLongerThanTheStallLimitFails) {
  // A 1 s stall limit governs both downloads below. It is set back to 60 once the second download
  // has ended, before the checks.
  WebDownload::SetStallSecondsForTesting(1);
  Reply quiet{200, Pattern(20000)};
  quiet.stallAfter = 10000;
  server_.Set("/quiet.bin", quiet);
  // Just inside: quiet for a fraction of the limit, then the rest.
  Started brief = Start(server_.Url("/quiet.bin"));
  PollUntil(brief.progressURL, [](const Progress& p) { return p.progress == 10000; });
  // 300 ms of silence is under the 1 s limit, so the first transfer must still finish with 200.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server_.ReleaseStalls();
  EXPECT_EQ(PollUntilEnd(brief.progressURL).status, 200);

  // Just outside: quiet for good.
  LoopbackHttpServer silent;
  silent.Set("/quiet.bin", quiet);
  Started stalled = Start(silent.Url("/quiet.bin"));
  Progress done = PollUntilEnd(stalled.progressURL);
  WebDownload::SetStallSecondsForTesting(60);
  EXPECT_EQ(done.status, 500);
  // Progress stays at the 10000 bytes that arrived before the silence.
  EXPECT_EQ(done.progress, 10000);
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{"quiet.bin"});  // the first one only
  // Releases the held reply so the second server can be destroyed cleanly at the end of the test.
  silent.ReleaseStalls();
}

// The program itself, stopped while a download runs: it ends at once with status 0 and leaves
// no hidden part of the file behind.
TEST_F(MacDownload, StoppingTheProgramMidDownloadLeavesNoPartialFile) {
  Reply held{200, Pattern(200000)};
  held.stallAfter = 50000;
  server_.Set("/held.bin", held);
  const fs::path out = DownloadEnvironment::root / "lumenmac.out";
  const fs::path err = DownloadEnvironment::root / "lumenmac.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // LUMEN_BIN_DIR is supplied by the build. The child inherits this process's environment,
  // including the scratch HOME, so it downloads into the same folder.
  std::vector<std::string> args = {LUMEN_BIN_DIR "/lumenmac", "--headless"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::string proxy;
  // Waits up to 10 s for the first complete line of the child's output.
  for (int i = 0; i < 500 && proxy.empty(); ++i) {
    std::string text = Slurp(out);
    if (text.find('\n') != std::string::npos) proxy = text.substr(0, text.find('\n'));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(proxy, m, std::regex("LUMEN_PROXY=http://(lumen:[^@]+)@127\\.0\\.0\\.1:(\\d+)")))
      << proxy << Slurp(err);
  // Basic authorization is the base64 of the "user:password" pair taken from the announced line.
  gchar* credentials = g_base64_encode(reinterpret_cast<const guchar*>(m[1].str().data()), m[1].length());
  // The absolute URL sends the request in proxy form. "?x" makes it a start request, since one
  // without "?" is answered 400.
  const std::string request = "GET http://localhost/ferrolinksvc/download/" + Escaped(server_.Url("/held.bin")) +
                              "?x HTTP/1.1\r\nHost: localhost\r\nProxy-Authorization: Basic " + credentials +
                              "\r\nConnection: close\r\n\r\n";
  g_free(credentials);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[2].str())));
  // The 10 s receive bound keeps the read loop below from hanging if the child never closes.
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[4096];
  // With Connection: close, the read loop runs until the child closes the socket or the bound
  // expires.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_NE(answer.find("\"progressURL\""), std::string::npos) << answer;

  // The transfer is under way: its hidden file is there.
  bool partial = false;
  for (int i = 0; i < 500 && !partial; ++i) {
    // Temporary parts are the names that begin with ".lumen-download-".
    for (const std::string& name : Names(downloads_)) partial |= name.rfind(".lumen-download-", 0) == 0;
    if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(partial);
  ::kill(pid, SIGTERM);
  int status = -1;
  // Polls for up to 10 s. waitpid returns 0 while the child runs, so status stays -1 until the
  // child is reaped.
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Status still -1 means the child never ended. It is killed and reaped before the test fails, so
  // no process is left behind.
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "lumenmac did not end within 10 s of SIGTERM";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "lumenmac ended by signal " << WTERMSIG(status) << "\n" << Slurp(err);
  EXPECT_EQ(WEXITSTATUS(status), 0) << Slurp(err);
  // The hidden part is gone and no finished file appeared, because the held transfer never
  // completed.
  EXPECT_EQ(Names(downloads_), std::vector<std::string>{});
}

TEST_F(MacDownload, StartRequestsWithoutAUsableFileURLAre400) {
  const std::string ok = Escaped(server_.Url("/x.bin"));
  struct Case {
    std::string tail;
    bool accepted;
  } cases[] = {
      {"/download/" + ok, false},  // no "?"
      {"/download/" + ok + "?", true},
      {"/download?", false},
      {"/download/?x", false},
      {"/download/not%20a%20url?x", false},
      {"/download/relative/path.bin?x", false},
      {"/download/http%3A%2F%2F127.0.0.1%3A1%2Fa%20b?x", false},  // a space
      {"/download/http%3A%2F%2F127.0.0.1%3A1%2Fa%2520b?x", true},   // an escaped one
      {"/download/http%3A%2F%2F127.0.0.1%3A1%2Fa%25ZZ?x", false},   // an escape that is none
      {"/download/progress/00000000-0000-4000-8000-000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    Result r = Call(c.tail);
    // A refused start still answers HTTP 200; the refusal is the 400 in the body.
    EXPECT_EQ(r.status, 200);
    if (c.accepted)
      EXPECT_NE(r.body.find("\"progressURL\""), std::string::npos) << r.body;
    else
      EXPECT_EQ(r.body, "{ 'error_response' : 400 }");
  }
}

TEST_F(MacDownload, DestinationIsTheNamedDownloadsFolderElseTheDesktop) {
  // A Downloads folder under a name other than the default one.
  fs::create_directories(home_ / "Fetched");
  NameDownloadsFolder("$HOME/Fetched");
  server_.Set("/f.bin", Reply{200, "fetched"});
  Progress there = PollUntilEnd(Start(server_.Url("/f.bin")).progressURL);
  EXPECT_EQ(there.path, (home_ / "Fetched" / "f.bin").string());
  EXPECT_EQ(Slurp(home_ / "Fetched" / "f.bin"), "fetched");

  // Once the named folder no longer exists, the same download goes to the Desktop instead.
  fs::remove_all(home_ / "Fetched");
  Progress desktop = PollUntilEnd(Start(server_.Url("/f.bin")).progressURL);
  EXPECT_EQ(desktop.path, (desktop_ / "f.bin").string());
  EXPECT_EQ(Slurp(desktop_ / "f.bin"), "fetched");
}

TEST_F(MacDownload, AFullDiskFailsAndKeepsTheEarlierFile) {
  // A 256 KiB mount cannot hold the 1 MiB body served below.
  lumen::testing_support::ScratchMount disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // The download folder is named by the mount's absolute path.
  NameDownloadsFolder(disk.path().string());
  WriteText(disk.path() / "Setup.dmg", "the earlier file");
  // The disk is filled only after the earlier file has been written, so that file is there to be
  // kept.
  disk.Fill();
  server_.Set("/Setup.dmg", Reply{200, Pattern(1 << 20)});
  Progress done = PollUntilEnd(Start(server_.Url("/Setup.dmg")).progressURL);
  EXPECT_EQ(done.status, 500);
  EXPECT_EQ(Slurp(disk.path() / "Setup.dmg"), "the earlier file");
  // Besides the two filler entries, the disk holds only the earlier file: no hidden part of the
  // failed download remains.
  EXPECT_EQ(Names(disk.path()), (std::vector<std::string>{".filler", ".filler2", "Setup.dmg"}));
}

}  // namespace
}  // namespace lumen::mac
