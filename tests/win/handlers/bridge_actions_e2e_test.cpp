// The download, file, shortcut, registry and start page routes end to end: a real
// `lumenwin --headless` in folders of its own, asked through its loopback proxy with curl, and a
// real HTTP server on loopback to download from.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/answer_text.h"
#include "tests/win/handlers/loopback_http_server.h"
#include "tests/win/sys/opener_script.h"
#include "tests/win/sys/temp_env.h"

extern char** environ;

namespace fs = std::filesystem;
using lumen::win::testing_support::Error;
using lumen::win::testing_support::ReadFile;
using lumen::test::LoopbackHttpServer;
using lumen::test::Reply;
using lumen::win::testing_support::TempDir;

namespace {

// The binary under test comes from the build tree; SetUp fails the test at once when it is not
// there, instead of letting posix_spawn fail later.
const std::string kLumenwin = std::string(LUMEN_BIN_DIR) + "/lumenwin";

struct HttpAnswer {
  long status = 0;
  std::string contentType, location, body;
};

// libcurl write callback: appends each received chunk to the std::string passed as
// CURLOPT_WRITEDATA. Returning the full byte count tells curl the data was taken; any smaller
// count would make curl abort the transfer with a write error.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class Lumenwin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kLumenwin)) << kLumenwin << " is not built";
    for (const char* d : {"home/Desktop", "config", "run", "tmp", "cwd"})
      fs::create_directories(root_.path() / d);
    // The runtime folder is given owner-only permissions, as the XDG base directory rules ask of
    // XDG_RUNTIME_DIR.
    fs::permissions(root_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    // The child's environment is built from nothing, so each folder it resolves lies inside this
    // test's TempDir and nothing else from the runner's environment reaches it. The OPENER_*
    // variables give the opener script a record file and a hold file in the same root.
    env_ = {"PATH=/usr/bin:/bin",
            "HOME=" + (root_.path() / "home").string(),
            "XDG_CONFIG_HOME=" + (root_.path() / "config").string(),
            "LUMEN_MACHINE_REGISTRY=" + (root_.path() / "config" / "lumen").string(),
            "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(),
            "TMPDIR=" + (root_.path() / "tmp").string(),
            "LUMEN_OPENER=" + lumen::win::testing_support::WriteOpenerScript(root_.path()),
            "OPENER_RECORD=" + (root_.path() / "record").string(),
            "OPENER_HOLD=" + (root_.path() / "release").string()};
    // Sanitizer settings are the only variables copied from the runner, so a sanitized child
    // reports the way the test run asked.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
  }
  // If the headless child is still tracked, it is killed and reaped so no process outlives the
  // test. The test body sets pid_ to -1 after its own clean shutdown, so an already reaped pid is
  // never signalled.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
    lumen::win::testing_support::ReleaseOpener((root_.path() / "release").string(),
                                               (root_.path() / "record").string());
  }

  // Runs lumenwin with `args` in the test's folders; with `wait`, answers its exit status.
  int Spawn(const std::vector<std::string>& args, bool wait, int* stdoutFd = nullptr) {
    // posix_spawn takes non-const char pointers; the strings stay alive until the spawn call has
    // returned.
    std::vector<char*> argv{const_cast<char*>(kLumenwin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // e.data() hands out env_'s own buffers, which live in the fixture for the whole spawn.
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    // With stdoutFd, the child's stdout becomes the write end of a pipe, and the child closes its
    // copy of the read end. Without it, stdout goes to /dev/null so the child cannot block on a
    // full pipe. Stderr is inherited either way.
    if (stdoutFd) {
      EXPECT_EQ(pipe(pipeFds), 0);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    // The child starts in the test's cwd folder, so relative paths it opens resolve inside the
    // test root.
    posix_spawn_file_actions_addchdir_np(&actions, (root_.path() / "cwd").c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kLumenwin.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    if (stdoutFd) {
      // The parent must close its copy of the write end; otherwise the read end would never reach
      // end of file after the child exits.
      close(pipeFds[1]);
      *stdoutFd = pipeFds[0];
    }
    // Without wait, the caller owns the pid and must reap it. With wait, a child ended by a signal
    // answers -1 rather than an exit code.
    if (!wait) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The headless child's first stdout line names its proxy as "LUMEN_PROXY=<address>". fgets
  // blocks until that line arrives, so later requests never race its start.
  void StartHeadless() {
    int fd = -1;
    pid_ = Spawn({"--headless"}, false, &fd);
    out_ = fdopen(fd, "r");
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, out_), nullptr);
    std::string first = line;
    ASSERT_EQ(first.rfind("LUMEN_PROXY=", 0), 0u) << first;
    proxy_ = first.substr(12, first.find_last_not_of("\r\n") - 11);
  }

  // Every request, including those to localhost and start.example, goes through the child's proxy.
  // A fresh easy handle is used per call. Redirects are not followed, so a 307 comes back as it is
  // and CURLINFO_REDIRECT_URL yields its target.
  HttpAnswer Get(const std::string& url) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
    // The status is read even after a failed perform; with no response it stays 0, so the
    // comparisons that follow fail plainly.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* text = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &text);
    if (text) answer.contentType = text;
    text = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &text);
    if (text) answer.location = text;
    curl_easy_cleanup(curl);
    return answer;
  }

  // Polls while the answer is 200 with an empty "status" field. 1500 rounds of 20 ms give about 30
  // s, matching the downloads' timeout=30. Giving up answers status 0 and an empty body.
  HttpAnswer PollUntilDone(const std::string& progressUrl) {
    for (int i = 0; i < 1500; ++i) {
      HttpAnswer a = Get(progressUrl);
      if (a.status != 200 || a.body.find("\"status\" : \"\"") == std::string::npos) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  fs::path Desktop() const { return root_.path() / "home" / "Desktop"; }

  // Members are destroyed in reverse order, so server_ goes first and root_, which holds every
  // folder, goes last.
  TempDir root_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string proxy_;
  LoopbackHttpServer server_;
};

// Both children get the same env_, so the headless instance started later reads the machine value
// that this `reg add` wrote.
TEST_F(Lumenwin, AnswersTheActingRoutesThroughItsProxy) {
  // The administrator configures the start page before the program starts.
  ASSERT_EQ(Spawn({"reg", "add", "HKLM\\SOFTWARE\\Zemba", "FLStartPage", "REG_SZ",
                   server_.Url("/landing.html")},
                  true),
            0);
  StartHeadless();

  // Start page: every URL of that shape goes to the configured address.
  HttpAnswer start = Get("http://start.example/app/StartPage.html?lang=en");
  EXPECT_EQ(start.status, 307);
  EXPECT_EQ(start.location, server_.Url("/landing.html"));
  EXPECT_EQ(start.body, "");

  // Files.
  std::ofstream(Desktop() / "read me.txt") << "x";
  // The %20 is decoded: the answer's path and the file checked both contain a real space.
  HttpAnswer exists = Get("http://localhost/ferrolinksvc/file/exists/FOLDERID_Desktop/read%20me.txt");
  EXPECT_EQ(exists.status, 200);
  EXPECT_EQ(exists.contentType, "text/plain");
  EXPECT_EQ(exists.body, "{\n    \"path\" : \"FOLDERID_Desktop/read me.txt\",\n"
                         "    \"expanded_path\" : \"" + (Desktop() / "read me.txt").string() +
                         "\",\n    \"exists\" : \"true\"\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/file/exists/").body, Error("no path"));

  HttpAnswer launch = Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/read%20me.txt");
  EXPECT_EQ(launch.body, "{\n    \"expanded_path\" : \"" + (Desktop() / "read me.txt").string() +
                             "\",\n    \"status\" : 259\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/launch/FOLDERID_Desktop/gone.exe").body,
            "{\n    \"expanded_path\" : \"" + (Desktop() / "gone.exe").string() +
                "\",\n    \"status\" : 2\n}");

  HttpAnswer shortcut =
      Get("http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1/help&title=Camera%20Help");
  EXPECT_EQ(shortcut.body, "{\n    \"shortcut_path\" : \"" +
                               (Desktop() / "Camera Help.url").string() + "\"\n}");
  EXPECT_EQ(ReadFile(Desktop() / "Camera Help.url"),
            "[InternetShortcut]\r\nURL=http://127.0.0.1/help\r\n");
  // A title with a parent-folder step is refused with 400 before any file is written.
  HttpAnswer badTitle = Get("http://localhost/ferrolinksvc/shortcut?url=http://h/&title=../x");
  EXPECT_EQ(badTitle.status, 400);
  EXPECT_EQ(badTitle.body, Error("bad title"));

  // Registry: the page writes and reads; what the administrator set is there too.
  HttpAnswer set = Get("http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/Count=42");
  EXPECT_EQ(set.body, "{\n    \"status\" : 0\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/Count").body,
            "{\n    \"key\" : \"HKEY_CURRENT_USER/Software/Zemba/Count\",\n    \"value\" : \"42\"\n}");
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/registry/value/HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage").body,
            "{\n    \"key\" : \"HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage\",\n    \"value\" : \"" +
                server_.Url("/landing.html") + "\"\n}");
  HttpAnswer missing = Get("http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/None");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, Error("RegQueryValueEx", 2));
  // The empty value name leaves two spaces in the error text where the name would stand.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/v=").body,
            Error("no value  in uri"));

  // Download: poll the URL the answer names until the file is there.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  server_.Set("/setup.exe", Reply{200, body});
  HttpAnswer started = Get("http://localhost/ferrolinksvc/download/" + server_.Url("/setup.exe") + "?timeout=30");
  ASSERT_EQ(started.status, 200);
  std::size_t at = started.body.find("/ferrolinksvc/progress/");
  ASSERT_NE(at, std::string::npos) << started.body;
  // 23 is the length of "/ferrolinksvc/progress/", and the id runs up to the closing quote. For
  // "/ferrolinksvc/progress/42\"" with at = 0, the quote is at 25, and 25 - 0 - 23 = 2 characters
  // give "42".
  std::string id = started.body.substr(at + 23, started.body.find('"', at) - at - 23);
  EXPECT_EQ(started.body, "{\n    \"progressURL\" : \"http://localhost/ferrolinksvc/progress/" + id +
                              "\",\n    \"cancelURL\" : \"http://localhost/ferrolinksvc/canceldownload/" +
                              id + "\"\n}");
  HttpAnswer done = PollUntilDone("http://localhost/ferrolinksvc/progress/" + id);
  // Downloads land in TMPDIR/lumen-<euid>, with the name taken from the URL's last segment.
  const fs::path target = root_.path() / "tmp" / ("lumen-" + std::to_string(geteuid())) / "setup.exe";
  EXPECT_EQ(done.body, "{\n    \"progress\" : " + std::to_string(body.size()) + ",\n    \"total\" : " +
                           std::to_string(body.size()) + ",\n    \"path\" : \"" + target.string() +
                           "\",\n    \"status\" : \"200\"\n}");
  EXPECT_TRUE(ReadFile(target) == body);
  // The poll that reported the end also retired the id, so a finished download is reported only
  // once.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/progress/" + id).body, Error("ID mismatch"));

  // A second download while one runs is refused; the running one can be cancelled.
  Reply slow{200, body};
  // The server sends 100000 bytes and then holds the connection until ReleaseStalls, so this
  // download is still running when the second request arrives.
  slow.stallAfter = 100000;
  server_.Set("/slow.exe", slow);
  // The request names port 8080, and the answer's URLs keep that host and port, as checked two
  // lines below.
  started = Get("http://localhost:8080/ferrolinksvc/download/" + server_.Url("/slow.exe") + "?timeout=30");
  at = started.body.find("/ferrolinksvc/progress/");
  ASSERT_NE(at, std::string::npos) << started.body;
  EXPECT_NE(started.body.find("http://localhost:8080/ferrolinksvc/canceldownload/"), std::string::npos);
  id = started.body.substr(at + 23, started.body.find('"', at) - at - 23);
  HttpAnswer busy = Get("http://localhost/ferrolinksvc/download/" + server_.Url("/setup.exe") + "?timeout=30");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, Error("previous download still running"));
  // The cancel is sent while no data flows; releasing the stall lets the transfer see it. The
  // result is status 206, with no partial file left.
  EXPECT_EQ(Get("http://localhost/ferrolinksvc/canceldownload/" + id).body, "{\n    \"canceled\" : 1\n}");
  server_.ReleaseStalls();
  HttpAnswer cancelled = PollUntilDone("http://localhost/ferrolinksvc/progress/" + id);
  EXPECT_NE(cancelled.body.find("\"status\" : \"206\""), std::string::npos) << cancelled.body;
  EXPECT_FALSE(fs::exists(target.parent_path() / "slow.exe"));

  // A SIGTERM must end the headless child with exit status 0. pid_ is cleared after reaping so
  // TearDown skips its kill.
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
