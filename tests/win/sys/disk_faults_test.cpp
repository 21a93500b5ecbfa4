// Every lumenwin writer on a full disk and on a read-only one, through the routes a page uses:
// the answer is an error, the file from the earlier write stays as it was, and nothing
// half-written is left beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/common/scratch_mount.h"
#include "tests/win/answer_text.h"
#include "tests/win/handlers/loopback_http_server.h"
#include "tests/win/sys/temp_env.h"
#include "win/bridge/route_table.h"
#include "win/handlers/download_state.h"
#include "win/host/bridge_routes.h"
#include "win/sys/registry_store.h"

namespace fs = std::filesystem;
using lumen::test::LoopbackHttpServer;
using lumen::test::Reply;
using lumen::testing_support::ScratchMount;
using lumen::win::testing_support::EnvOverride;
using lumen::win::testing_support::ReadFile;

namespace lumen::win {
namespace {

struct Answer {
  int status;
  std::string body;
};

Answer Get(const std::string& url) {
  static const RouteTable routes(BridgeRoutes());
  RequestResponse r = routes.Dispatch(text::Utf8ToWide(url));
  return {r.status, r.body ? *r.body : ""};
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A scratch disk holding the home; the environment points every writer into it.
class DiskFaults : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    env_.Unset("TMPDIR");  // the scratch disk itself goes in the usual place
    disk_ = std::make_unique<ScratchMount>(256 * 1024);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why();
    home_ = disk_->path() / "home";
    temp_ = disk_->path() / "tmp";
    fs::create_directories(home_ / "Desktop");
    fs::create_directories(temp_ / ("lumen-" + std::to_string(geteuid())));
    fs::permissions(temp_ / ("lumen-" + std::to_string(geteuid())), fs::perms::owner_all);
    env_.Set("HOME", home_.string());
    env_.Set("XDG_CONFIG_HOME", (home_ / ".config").string());
    env_.Unset("XDG_DESKTOP_DIR");
    env_.Set("TMPDIR", temp_.string());
    env_.Set("LUMEN_MACHINE_REGISTRY", (disk_->path() / "machine").string());
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env_.Unset(proxy);
  }
  void TearDown() override {
    DownloadState& state = DownloadState::Instance();
    if (state.threadHandle) {
      state.Cancel();
      WaitForSingleObject(state.threadHandle, 10000);
    }
    state.Reset();
    disk_.reset();
  }

  // The disk runs out of room, or turns read-only, between the first write and the second.
  void Fault() {
    if (GetParam()) disk_->Fill();
    else ASSERT_TRUE(disk_->MakeReadOnly());
  }

  EnvOverride env_;
  std::unique_ptr<ScratchMount> disk_;
  fs::path home_, temp_;
};

TEST_P(DiskFaults, RegistryValueWriteKeepsTheEarlierStore) {
  const std::string route = "http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/Zemba/";
  ASSERT_EQ(Get(route + "Count=41").status, 200);
  const fs::path folder = home_ / ".config" / "lumen";
  const std::string earlier = ReadFile(folder / "HKEY_CURRENT_USER.reg");
  ASSERT_NE(earlier.find("\"Count\""), std::string::npos);
  const auto names = Names(folder);

  Fault();
  for (const char* change : {"Count=42", "Other=1"}) {
    Answer a = Get(route + change);
    EXPECT_EQ(a.status, 500) << change << ": " << a.body;
    EXPECT_NE(a.body.find("\"error_response\""), std::string::npos) << change << ": " << a.body;
  }
  // The same through the store's own calls, for a new key too.
  HKEY key = nullptr;
  EXPECT_NE(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\New", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(folder / "HKEY_CURRENT_USER.reg"), earlier);
  EXPECT_EQ(Names(folder), names);
  EXPECT_NE(Get(route + "Count").body.find("41"), std::string::npos);
}

TEST_P(DiskFaults, ShortcutWriteKeepsTheEarlierShortcut) {
  const std::string route = "http://localhost/ferrolinksvc/shortcut?url=http://127.0.0.1/";
  ASSERT_EQ(Get(route + "one&title=Camera").status, 200);
  const fs::path desktop = home_ / "Desktop";
  const std::string earlier = ReadFile(desktop / "Camera.url");
  ASSERT_NE(earlier.find("URL=http://127.0.0.1/one"), std::string::npos);

  Fault();
  for (const char* second : {"two&title=Camera", "two&title=Other"}) {
    Answer a = Get(route + second);
    EXPECT_EQ(a.status, 500) << second << ": " << a.body;
  }
  EXPECT_EQ(ReadFile(desktop / "Camera.url"), earlier);
  EXPECT_EQ(Names(desktop), std::vector<std::string>{"Camera.url"});
}

TEST_P(DiskFaults, DownloadKeepsTheEarlierFileAndLeavesNoPartialOne) {
  LoopbackHttpServer server;
  // Larger than the whole disk: on a full disk the body cannot land, whatever room is left.
  std::string body(400 * 1024, 'b');
  server.Set("/setup.exe", Reply{200, "first"});
  auto download = [&] {
    Answer started = Get("http://localhost/ferrolinksvc/download/" + server.Url("/setup.exe") +
                         "?timeout=30");
    if (started.status != 200) return started;
    const std::string id = std::to_string(DownloadState::Instance().threadId);
    for (int i = 0; i < 1000; ++i) {
      Answer a = Get("http://localhost/ferrolinksvc/progress/" + id);
      if (a.status != 200 || a.body.find("\"status\" : \"\"") == std::string::npos) return a;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Answer{0, "timed out"};
  };
  const fs::path folder = temp_ / ("lumen-" + std::to_string(geteuid()));
  ASSERT_NE(download().body.find("\"status\" : \"200\""), std::string::npos);
  ASSERT_EQ(ReadFile(folder / "setup.exe"), "first");

  server.Set("/setup.exe", Reply{200, body});
  Fault();
  Answer done = download();
  EXPECT_NE(done.body.find("\"status\" : \"500\""), std::string::npos) << done.body;
  EXPECT_EQ(ReadFile(folder / "setup.exe"), "first");
  EXPECT_EQ(Names(folder), std::vector<std::string>{"setup.exe"});
}

INSTANTIATE_TEST_SUITE_P(FullAndReadOnly, DiskFaults, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FullDisk" : "ReadOnlyDisk";
                         });

}  // namespace
}  // namespace lumen::win
