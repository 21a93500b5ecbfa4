// The installer download routes against a real HTTP server on loopback, with real files in a
// temporary folder of their own.
#include <gtest/gtest.h>

#include <cstdio>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/os/private_temp_dir.h"
#include "common/text/utf.h"
#include "tests/win/answer_text.h"
#include "tests/win/handlers/scratch.h"
#include "win/bridge/route_table.h"
#include "win/handlers/cancel_download_request.h"
#include "win/handlers/download_installer_request.h"
#include "win/handlers/download_state.h"
#include "win/handlers/progress_event_request.h"
// Last: on Windows Asio brings in <windows.h>, whose macros (INFINITE, WM_TIMER) would otherwise
// rewrite our own headers' names of the same spelling.
#include "tests/win/handlers/loopback_http_server.h"
#ifdef _WIN32
// The test's uses of these names are our headers' constants.
#undef INFINITE
#undef WAIT_OBJECT_0
#undef WM_TIMER
#endif

namespace fs = std::filesystem;
using lumen::win::testing_support::Error;
using lumen::win::testing_support::ReadFile;
using lumen::win::testing_support::Utf8Path;
using lumen::test::LoopbackHttpServer;
using lumen::test::Reply;
using namespace lumen::win;

namespace {

struct Answer {
  int status;
  std::string body;
  bool hasBody;
};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

// A path as the answers write it: UTF-8, in a JSON string.
std::string JsonPath(const fs::path& path) {
  std::string text;
  for (char c : Utf8Path(path)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  return text;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path();
    ASSERT_FALSE(base_.empty());
#ifdef _WIN32
    // Downloads land in the user's private folder below the temporary folder that TMP names.
    env_.Set("TMP", Utf8Path(base_));
    env_.Set("TEMP", Utf8Path(base_));
    const lumen::Result<std::string> folder = lumen::os::EnsurePrivateTempDir();
    ASSERT_TRUE(folder.ok()) << folder.message();
    temp_ = fs::path(lumen::text::Utf8ToWide(*folder));
#else
    env_.Set("TMPDIR", base_.string());
    // Downloads land in the user's private folder below TMPDIR.
    temp_ = base_ / ("lumen-" + std::to_string(geteuid()));
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms::owner_all, fs::perm_options::replace);
#endif
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env_.Unset(proxy);
    DownloadState::Instance().Reset();
  }
  void TearDown() override {
    server_.ReleaseStalls();
    // Leave no download running for the next test.
    auto& state = DownloadState::Instance();
    if (state.threadHandle) {
      state.Cancel();
      WaitForSingleObject(state.threadHandle, INFINITE);
    }
    state.Reset();
  }

  Answer Get(const std::string& url) {
    RouteTable table({Route::Of<DownloadInstallerRequest>(), Route::Of<ProgressEventRequest>(),
                      Route::Of<CancelDownloadRequest>()});
    RequestResponse r = table.Dispatch(lumen::text::Utf8ToWide(url));
    return {r.status, r.body ? *r.body : "", static_cast<bool>(r.body)};
  }
  std::string Id() { return std::to_string(DownloadState::Instance().threadId); }
  Answer Start(const std::string& target, const std::string& timeout = "30") {
    return Get("http://localhost/ferrolinksvc/download/" + target + "?timeout=" + timeout);
  }
  // Polls until the answer carries a final status.
  Answer PollUntilDone(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      Answer a = Get("http://localhost/ferrolinksvc/progress/" + id);
      if (a.status != 200 || a.body.find("\"status\" : \"\"") == std::string::npos) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {0, "timed out", false};
  }
  static std::string Progress(long progress, long total, const std::string& path,
                              const std::string& status) {
    return "{\n    \"progress\" : " + std::to_string(progress) + ",\n    \"total\" : " +
           std::to_string(total) + ",\n    \"path\" : \"" + path + "\",\n    \"status\" : \"" +
           status + "\"\n}";
  }
  // No file of the transfer's own (temporary or final) is left in the folder.
  int FilesIn() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(temp_)) {
      (void)e;
      ++n;
    }
    return n;
  }

  lumen::win::testing_support::ScratchDir scratch_{"lumen-dl"};
  lumen::win::testing_support::EnvScope env_;
  fs::path base_, temp_;
  LoopbackHttpServer server_;
};

TEST_F(Download, ServesTheFileAndReportsItOnce) {
  const std::string body = Pattern(300000);
  server_.Set("/files/setup%20v1.exe", Reply{200, body});
  Answer started = Get("http://localhost:8123/ferrolinksvc/download/" +
                       server_.Url("/files/setup%20v1.exe") + "?timeout=30");
  ASSERT_EQ(started.status, 200);
  const std::string id = Id();
  EXPECT_EQ(started.body, "{\n    \"progressURL\" : \"http://localhost:8123/ferrolinksvc/progress/" +
                              id + "\",\n    \"cancelURL\" : \"http://localhost:8123/ferrolinksvc/"
                              "canceldownload/" + id + "\"\n}");

  Answer done = PollUntilDone(id);
  const fs::path target = temp_ / "setup v1.exe";
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, Progress(300000, 300000, JsonPath(target), "200"));
  EXPECT_EQ(ReadFile(target), body);
  EXPECT_EQ(FilesIn(), 1);
  // The first poll after the end reset the state.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/progress/" + id).body, Error("ID mismatch"));
}

TEST_F(Download, BodyWithoutLengthIsCompleteWhenTheServerCloses) {
  const std::string body = Pattern(70000);
  server_.Set("/nolength.bin", Reply{200, body, false});
  ASSERT_EQ(Start(server_.Url("/nolength.bin")).status, 200);
  Answer done = PollUntilDone(Id());
  EXPECT_EQ(done.body, Progress(70000, 70000, JsonPath(temp_ / "nolength.bin"), "200"));
  EXPECT_EQ(ReadFile(temp_ / "nolength.bin"), body);
}

TEST_F(Download, FailedTransfersReportFiveHundredAndLeaveNoFile) {
  Reply reset{200, Pattern(200000)};
  reset.stallAfter = 50000;
  reset.resetAtStall = true;
  server_.Set("/reset.exe", reset);
  server_.Set("/gone.exe", Reply{404, "missing"});
  for (const char* path : {"/reset.exe", "/gone.exe"}) {
    ASSERT_EQ(Start(server_.Url(path)).status, 200) << path;
    Answer done = PollUntilDone(Id());
    EXPECT_NE(done.body.find("\"status\" : \"500\""), std::string::npos) << path << done.body;
    EXPECT_EQ(FilesIn(), 0) << path;
  }
  // Nothing listens on this port any more.
  int closedPort;
  {
    LoopbackHttpServer gone;
    closedPort = gone.port();
  }
  ASSERT_EQ(Start("http://127.0.0.1:" + std::to_string(closedPort) + "/x.exe").status, 200);
  EXPECT_NE(PollUntilDone(Id()).body.find("\"status\" : \"500\""), std::string::npos);
  // A URL ending in "/" names the temporary folder itself.
  server_.Set("/dir/", Reply{200, "index"});
  ASSERT_EQ(Start(server_.Url("/dir/")).status, 200);
#ifdef _WIN32
  const std::string folder = JsonPath(temp_) + "\\\\";
#else
  const std::string folder = temp_.string() + "/";
#endif
  EXPECT_EQ(PollUntilDone(Id()).body, Progress(0, 0, folder, "500"));
  EXPECT_EQ(FilesIn(), 0);
}

TEST_F(Download, ANormalStopAbortsTheTransferAndLeavesNoPartialFile) {
  EXPECT_TRUE(StopDownloadForExit(1000));  // nothing running: nothing to do
  Reply slow{200, Pattern(100000)};
  slow.stallAfter = 20000;
  server_.Set("/slow.exe", slow);
  ASSERT_EQ(Start(server_.Url("/slow.exe")).status, 200);
  for (int i = 0; i < 500 && server_.Stalled() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_.Stalled(), 1);
  // The server has sent its part; the client may not have written it yet.
  for (int i = 0; i < 500 && FilesIn() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(FilesIn(), 1);  // the hidden partial file
  // The server stays quiet: the stop must not wait for data to arrive.
  EXPECT_TRUE(StopDownloadForExit(20000));
  EXPECT_EQ(WaitForSingleObject(DownloadState::Instance().threadHandle, 0), WAIT_OBJECT_0);
  EXPECT_EQ(FilesIn(), 0);
}

TEST_F(Download, RefusesASecondDownloadAndCancelsTheFirst) {
  Reply slow{200, Pattern(100000)};
  slow.stallAfter = 20000;
  server_.Set("/slow.exe", slow);
  ASSERT_EQ(Start(server_.Url("/slow.exe")).status, 200);
  const std::string id = Id();
  for (int i = 0; i < 500 && server_.Stalled() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server_.Stalled(), 1);
  // Mid-transfer, a poll reports the bytes so far out of the announced length.
  long progress = 0, total = 0;
  for (int i = 0; i < 500 && progress == 0; ++i) {
    const std::string body = Get("http://localhost/ferrolinksvc/progress/" + id).body;
    std::sscanf(body.c_str(), "{\n    \"progress\" : %ld,\n    \"total\" : %ld", &progress, &total);
    if (progress == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(progress, 0);
  EXPECT_LE(progress, 20000);
  EXPECT_EQ(total, 100000);

  Answer second = Start(server_.Url("/other.exe"));
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, Error("previous download still running"));
  EXPECT_EQ(Id(), id);  // the first download is untouched

  Answer wrong = Get("http://localhost/ferrolinksvc/canceldownload/" + id + "1");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, Error("ID mismatch"));
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/canceldownload/").body, Error("missing ID"));

  Answer cancel = Get("http://localhost/ferrolinksvc/canceldownload/" + id);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\n    \"canceled\" : 1\n}");
  server_.ReleaseStalls();  // the next data report sees the cancel
  Answer done = PollUntilDone(id);
  EXPECT_NE(done.body.find("\"status\" : \"206\""), std::string::npos) << done.body;
  EXPECT_EQ(FilesIn(), 0);

  // The cancel belonged to that download: the next one runs to its end.
  server_.Set("/next.exe", Reply{200, "next"});
  ASSERT_EQ(Start(server_.Url("/next.exe")).status, 200);
  EXPECT_EQ(PollUntilDone(Id()).body, Progress(4, 4, JsonPath(temp_ / "next.exe"), "200"));
}

TEST_F(Download, StallWatchdogAbortsAQuietTransfer) {
  Reply quiet{200, Pattern(100000)};
  quiet.stallAfter = 1000;
  server_.Set("/quiet.exe", quiet);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Start(server_.Url("/quiet.exe"), "1").status, 200);
  EXPECT_EQ(DownloadState::Instance().timeoutMs, 1000u);
  Answer done = PollUntilDone(Id());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_NE(done.body.find("\"status\" : \"206\""), std::string::npos) << done.body;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(FilesIn(), 0);
}

TEST_F(Download, PollBeforeAnyDataReportsZeros) {
  Reply late{200, "abc"};
  late.stallBeforeHeaders = true;
  server_.Set("/late.exe", late);
  ASSERT_EQ(Start(server_.Url("/late.exe")).status, 200);
  for (int i = 0; i < 500 && server_.Stalled() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/progress/" + Id()).body, Progress(0, 0, "", ""));
  server_.ReleaseStalls();
  EXPECT_EQ(PollUntilDone(Id()).body, Progress(3, 3, JsonPath(temp_ / "late.exe"), "200"));
}

TEST_F(Download, CancelAfterTheEndHasNoBody) {
  server_.Set("/small.exe", Reply{200, "tiny"});
  ASSERT_EQ(Start(server_.Url("/small.exe")).status, 200);
  auto& state = DownloadState::Instance();
  WaitForSingleObject(state.threadHandle, INFINITE);
  ASSERT_EQ(state.statusCode.load(), 6u);
  Answer cancel = Get("http://localhost/ferrolinksvc/canceldownload/" + Id());
  EXPECT_EQ(cancel.status, 200);
  EXPECT_FALSE(cancel.hasBody);
  EXPECT_FALSE(state.cancelRequested.load());
  EXPECT_NE(PollUntilDone(Id()).body.find("\"status\" : \"200\""), std::string::npos);
}

TEST_F(Download, ValidatesTheRequest) {
  struct Case {
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"http://localhost/ferrolinksvc/download/?timeout=5", 400, Error("no url")},
      {"http://localhost/ferrolinksvc/download/http://h/a.exe?timeout=0", 400, Error("Timeout invalid")},
      {"http://localhost/ferrolinksvc/download/http://h/a.exe?timeout=abc", 400, Error("Timeout invalid")},
      {"http://localhost/ferrolinksvc/download/a.exe?timeout=5", 400, Error("no filename")},
      // Names that would leave the temporary folder.
      {"http://localhost/ferrolinksvc/download/http://h/x/..\\..\\evil.exe?timeout=5", 400, Error("no filename")},
      {"http://localhost/ferrolinksvc/download/http://h/..?timeout=5", 400, Error("no filename")},
      {"http://localhost/ferrolinksvc/download/http://h/a.exe", 404, ""},  // no route
      // Before any download the zeroed id answers.
      {"http://localhost/ferrolinksvc/progress/0", 200, Progress(0, 0, "", "")},
      {"http://localhost/ferrolinksvc/progress/abc", 200, Progress(0, 0, "", "")},
      {"http://localhost/ferrolinksvc/progress/", 400, Error("missing ID")},
      {"http://localhost/ferrolinksvc/progress/7", 400, Error("ID mismatch")},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.url);
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
    EXPECT_EQ(DownloadState::Instance().threadHandle, nullptr) << c.url;
  }
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/canceldownload/0").body,
            "{\n    \"canceled\" : 1\n}");
}

TEST_F(Download, NoPrivateTemporaryFolderMeansNoDownload) {
  // Someone else's link in place of the private folder: the token would otherwise expand to
  // nothing and the file would be written at the root of the file system.
  server_.Set("/planted.exe", Reply{200, "x"});
  fs::remove_all(temp_);
  fs::path elsewhere = base_ / "elsewhere";
  fs::create_directory(elsewhere);
#ifdef _WIN32
  // Wine makes no symbolic links; a file in the folder's place is refused the same way.
  std::ofstream(temp_) << "planted";
#else
  fs::create_directory_symlink(elsewhere, temp_);
#endif
  Answer a = Start(server_.Url("/planted.exe"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Error("GetTempPath", 5));
  EXPECT_EQ(DownloadState::Instance().threadHandle, nullptr);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists("/planted.exe"));
}

TEST_F(Download, EmptyTimeoutMeansThirtySeconds) {
  server_.Set("/t.exe", Reply{200, "x"});
  ASSERT_EQ(Get("http://localhost/ferrolinksvc/download/" + server_.Url("/t.exe") + "?timeout=")
                .status,
            200);
  EXPECT_EQ(DownloadState::Instance().timeoutMs, 30000u);
  EXPECT_NE(PollUntilDone(Id()).body.find("\"status\" : \"200\""), std::string::npos);
}

TEST_F(Download, AbortWhileConnectingEndsWithAbort) {
  Reply late{200, "abc"};
  late.stallBeforeHeaders = true;
  server_.Set("/late.exe", late);
  ASSERT_EQ(Start(server_.Url("/late.exe")).status, 200);
  for (int i = 0; i < 500 && server_.Stalled() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // No data arrives, so only the binding's Abort can end it (as the watchdog does).
  TimerProc(nullptr, WM_TIMER, 1, 0);
  Answer done = PollUntilDone(Id());
  EXPECT_NE(done.body.find("\"status\" : \"206\""), std::string::npos) << done.body;
}

}  // namespace
