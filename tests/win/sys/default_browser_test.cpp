#include "win/sys/default_browser.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/sys/opener_script.h"
#include "tests/win/sys/temp_env.h"

namespace lumen::win {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::TempDir;

// GIO reads the desktop's folders once per process, so the whole suite shares one desktop: its
// only application is a recorder, the default handler of http and nothing else (https has none),
// and no folder of the machine's is searched, so a real browser can never start.
class DefaultBrowser : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    env_ = new EnvOverride;
    const fs::path data = root_->path() / "data", config = root_->path() / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(root_->path() / "none");
    const fs::path script = root_->path() / "recorder.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s|%s\\n' \"$1\" \"${WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS:-unset}\" >> '"
                          << Record() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(data / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n";
    env_->Set("XDG_DATA_HOME", data.string());
    env_->Set("XDG_CONFIG_HOME", config.string());
    env_->Set("XDG_DATA_DIRS", (root_->path() / "none").string());
    env_->Set("XDG_CONFIG_DIRS", (root_->path() / "none").string());
    env_->Unset("DBUS_SESSION_BUS_ADDRESS");
    env_->Unset("DISPLAY");
    // The window's own switch must not reach the user's browser.
    env_->Set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
  }
  static void TearDownTestSuite() {
    delete env_;
    delete root_;
  }
  void SetUp() override { fs::remove(Record()); }

  static std::string Record() { return (root_->path() / "opened").string(); }

  // The recorded lines, once `count` have arrived or after five seconds.
  static std::vector<std::string> Recorded(size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::ifstream file(Record());
      for (std::string line; std::getline(file, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  // Runs the main context until the launch reports, for at most five seconds.
  static std::optional<std::string> Outcome(const std::string& url, bool& started) {
    std::optional<std::string> outcome;
    started = OpenInDefaultBrowser(url, [&outcome](const std::string& error) { outcome = error; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started && !outcome && std::chrono::steady_clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcome;
  }

  static TempDir* root_;
  static EnvOverride* env_;
};

TempDir* DefaultBrowser::root_ = nullptr;
EnvOverride* DefaultBrowser::env_ = nullptr;

TEST_F(DefaultBrowser, HandsHttpAddressesToTheDefaultHandlerUnchanged) {
  for (const std::string url : {"http://127.0.0.1:9/a?b=c&d=%20e#f", "HTTP://Pages.Example.Test/Upper"}) {
    SCOPED_TRACE(url);
    fs::remove(Record());
    bool started = false;
    const std::optional<std::string> outcome = Outcome(url, started);
    EXPECT_TRUE(started);
    EXPECT_EQ(outcome, std::optional<std::string>(""));
    EXPECT_EQ(Recorded(1), std::vector<std::string>{url + "|unset"});
  }
}

TEST_F(DefaultBrowser, ReportsWhyWhenTheSchemeHasNoHandler) {
  // https is a web address, so it is handed on; this desktop has nothing that opens it.
  bool started = false;
  const std::optional<std::string> outcome = Outcome("https://pages.example.test/x", started);
  EXPECT_TRUE(started);
  ASSERT_TRUE(outcome.has_value()) << "the launch never reported";
  EXPECT_NE(*outcome, "");
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(DefaultBrowser, AnythingButHttpAndHttpsStartsNothing) {
  EXPECT_TRUE(IsWebAddress("http://x/"));
  EXPECT_TRUE(IsWebAddress("https://x/"));
  EXPECT_TRUE(IsWebAddress("hTTpS://x/"));
  for (const std::string url : {"file:///etc/hostname", "javascript:alert(1)", "about:blank", "", "http",
                                "httpx://x/", "shttp://x/", "ftp://x/", "data:text/html,x", "mailto:a@b.test",
                                "/etc/hostname", " http://x/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsWebAddress(url));
    bool called = false;
    EXPECT_FALSE(OpenInDefaultBrowser(url, [&called](const std::string&) { called = true; }));
    EXPECT_TRUE(testing_support::ChildProcesses().empty());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(called);
  }
  EXPECT_FALSE(fs::exists(Record()));
}

}  // namespace
}  // namespace lumen::win
