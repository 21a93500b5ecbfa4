// The whole route table: which route answers which URL, in the table's order, full match, first
// match wins. A URL's route is recognised by calling the expected handler directly on the same
// URL and comparing answers; the handlers run in a temporary world where what they touch is
// harmless (registry store, desktop, a simulated camera, an opener that cannot be started).
// On Windows the registry is the machine's own: the start page goes back as it was, and the
// registry routes write under a key of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/scsi/simulated_camera.h"
#include "tests/win/registry_value_guard.h"
#include "tests/win/sys/temp_env.h"
#include "win/bridge/route_table.h"
#include "win/camera/device_model_request.h"
#include "win/camera/usb_mode_request.h"
#include "win/camera/usb_mode_set_request.h"
#include "win/handlers/browse_request.h"
#include "win/handlers/bundle_version_request.h"
#include "win/handlers/cancel_download_request.h"
#include "win/handlers/download_installer_request.h"
#include "win/handlers/file_exists_request.h"
#include "win/handlers/geolocation_request.h"
#include "win/handlers/launch_request.h"
#include "win/handlers/platform_request.h"
#include "win/handlers/progress_event_request.h"
#include "win/handlers/registry_value_request.h"
#include "win/handlers/registry_value_set_request.h"
#include "win/handlers/shortcut_request.h"
#include "win/handlers/start_page_request.h"
#include "win/host/bridge_routes.h"
#include "win/sys/registry_store.h"

namespace lumen::win {
namespace {

namespace fs = std::filesystem;

struct Handler {
  const char* name;
  const RoutePattern& (*pattern)();
  RouteHandler process;
};

template <typename H>
Handler Of(const char* name) {
  return Handler{name, &H::Pattern, &H::Process};
}

// Numbered as the routes are tried.
const std::map<int, Handler>& Handlers() {
  static const std::map<int, Handler> handlers = {
      {1, Of<FileExistsRequest>("FileExistsRequest")},
      {2, Of<PlatformRequest>("PlatformRequest")},
      {3, Of<DeviceModelRequest>("DeviceModelRequest")},
      {4, Of<DownloadInstallerRequest>("DownloadInstallerRequest")},
      {5, Of<ProgressEventRequest>("ProgressEventRequest")},
      {6, Of<CancelDownloadRequest>("CancelDownloadRequest")},
      {7, Of<LaunchRequest>("LaunchRequest")},
      {8, Of<RegistryValueSetRequest>("RegistryValueSetRequest")},
      {9, Of<RegistryValueRequest>("RegistryValueRequest")},
      {10, Of<BundleVersionRequest>("BundleVersionRequest")},
      {11, Of<ShortcutRequest>("ShortcutRequest")},
      {12, Of<BrowseRequest>("BrowseRequest")},
      {13, Of<GeolocationRequest>("GeolocationRequest")},
      {14, Of<StartPageRequest>("StartPageRequest")},
      {15, Of<UsbModeRequest>("UsbModeRequest")},
      {16, Of<UsbModeSetRequest>("UsbModeSetRequest")},
  };
  return handlers;
}

std::string Describe(const RequestResponse& r) {
  return std::to_string(r.status) + " [" + std::string(r.contentType.begin(), r.contentType.end()) +
         "] location=[" + std::string(r.location.begin(), r.location.end()) + "] body=" +
         (r.body ? "[" + *r.body + "]" : "none");
}

// The key the registry routes write under: the test's own, removed before and after.
constexpr const wchar_t* kTestKey = L"Software\\LumenRouteOrderTest";

class RouteOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    for (const char* sub : {"home/Desktop", "config", "tmp", "cwd"}) fs::create_directories(root_ / sub);
    env_.Set("HOME", (root_ / "home").string());
    env_.Set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.Set("LUMEN_MACHINE_REGISTRY", (root_ / "config" / "lumen").string());
#ifndef _WIN32
    // Windows' temporary folder is %TMP%'s; and under Wine TMPDIR leads a program to its
    // server, which a child started from here must share.
    env_.Set("TMPDIR", (root_ / "tmp").string());
#endif
    env_.Set("LUMEN_CAMERA_SIM", (root_ / "camera.json").string());
    env_.Set("LUMEN_OPENER", (root_ / "no-opener").string());
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    ASSERT_TRUE(scsi::StoreSimCamera((root_ / "camera.json").string(), {}).ok());
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);  // what a killed run left behind
    startPage_.emplace(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage");
    // A start page, so that its route answers (a redirect) instead of passing the URL on.
    ASSERT_EQ(testing_support::SetRegistryText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba",
                                               L"FLStartPage", L"http://127.0.0.1:9/start"),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (!oldCwd_.empty()) fs::current_path(oldCwd_);
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    startPage_.reset();
  }

  // Checks that `url` is answered by route `expected` (0: by none) and by no earlier one.
  void ExpectRoute(const std::wstring& url, int expected) {
    SCOPED_TRACE(std::string(url.begin(), url.end()));
    const RequestResponse routed = RouteTable(BridgeRoutes()).Dispatch(url);
    if (expected == 0) {
      EXPECT_EQ(routed.status, 404);
      EXPECT_FALSE(routed.body);
      EXPECT_TRUE(routed.contentType.empty());
      EXPECT_FALSE(RouteTable(BridgeRoutes()).Matches(url));
      return;
    }
    const Handler& handler = Handlers().at(expected);
    MatchResults what;
    ASSERT_TRUE(handler.pattern().FullMatch(url, &what)) << handler.name;
    for (int earlier = 1; earlier < expected; ++earlier) {
      EXPECT_FALSE(Handlers().at(earlier).pattern().FullMatch(url))
          << Handlers().at(earlier).name << " would answer first";
    }
    const RequestResponse direct = handler.process(url, what);
    EXPECT_EQ(Describe(routed), Describe(direct)) << "not answered by " << handler.name;
  }

  // The named captures of route `route`'s pattern over `url`.
  std::wstring CaptureOf(int route, const std::wstring& url, const char* name) {
    MatchResults what;
    EXPECT_TRUE(Handlers().at(route).pattern().FullMatch(url, &what));
    return Capture(what, name);
  }

  testing_support::TempDir dir_;
  testing_support::EnvOverride env_;
  std::optional<testing_support::RegistryValueGuard> startPage_;  // made in the test's registry
  fs::path root_, oldCwd_;
};

TEST_F(RouteOrder, EveryRouteAnswersItsOwnUrl) {
  const struct {
    const wchar_t* url;
    int route;
  } cases[] = {
      {L"http://localhost/ferrolinksvc/file/exists/", 1},
      {L"http://localhost/ferrolinksvc/platform", 2},
      {L"http://localhost/ferrolinksvc/device/model", 3},
      {L"http://localhost/ferrolinksvc/download/http://localhost/a.exe?timeout=0", 4},
      {L"http://localhost/ferrolinksvc/progress/", 5},
      {L"http://localhost/ferrolinksvc/canceldownload/", 6},
      {L"http://localhost/ferrolinksvc/launch/", 7},
      {L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B=1", 8},
      {L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B", 9},
      {L"http://localhost/ferrolinksvc/bundle/version/1.0", 10},
      {L"http://localhost/ferrolinksvc/shortcut?url=&title=", 11},
      {L"http://localhost/ferrolinksvc/web/browse/", 12},
      {L"http://localhost/ferrolinksvc/geolocation", 13},
      {L"http://localhost/x/StartPage.html?lang=en", 14},
      {L"http://localhost/ferrolinksvc/device/usbmode", 15},
      {L"http://localhost/ferrolinksvc/device/usbmode?mode=ptp&permanent=true&powerDown=true"
       L"&autowakeDelay=605",
       16},
  };
  for (const auto& c : cases) ExpectRoute(c.url, c.route);
}

TEST_F(RouteOrder, FullMatchCaseAndShape) {
  // Any scheme, host, port or path before the service path.
  ExpectRoute(L"https://example.test:8443/a/b/ferrolinksvc/platform", 2);
  ExpectRoute(L"file:///ferrolinksvc/platform", 2);
  // Not a full match, wrong case, or a missing piece: nobody answers, the network does.
  for (const wchar_t* url : {
           L"http://localhost/ferrolinksvc/platform?x=1",
           L"http://localhost/Ferrolinksvc/platform",
           L"http://localhost/ferrolinksvc/bundle/version",
           L"http://localhost/ferrolinksvc/device/usbmode?mode=startup",
           L"http://localhost/ferrolinksvc/device/usbmode?permanent=true&mode=ptp&powerDown=true"
           L"&autowakeDelay=1",
           L"http://localhost/ferrolinksvc/download/http://localhost/a.exe",
           L"http://localhost/index.html",
       }) {
    ExpectRoute(url, 0);
  }
}

TEST_F(RouteOrder, FirstMatchWinsWhereRoutesOverlap) {
  // The registry set route comes before the get route and takes every "=".
  const std::wstring set = L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B=1=2";
  ExpectRoute(set, 8);
  EXPECT_EQ(CaptureOf(8, set, "Key"), L"HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B=1");
  EXPECT_EQ(CaptureOf(8, set, "Value"), L"2");
  EXPECT_TRUE(Handlers().at(9).pattern().FullMatch(set));  // it would match, too late

  const std::wstring get = L"http://localhost/ferrolinksvc/registry/value/HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B";
  EXPECT_EQ(CaptureOf(9, get, "Key"), L"HKEY_CURRENT_USER/Software/LumenRouteOrderTest/B");

  // A service route keeps a URL that carries the start page's name inside its capture ...
  ExpectRoute(L"http://localhost/ferrolinksvc/file/exists/x/StartPage.html", 1);
  // ... but the start page route, tried before the two usbmode routes, takes theirs.
  ExpectRoute(L"http://localhost/ferrolinksvc/device/usbmode?mode=/StartPage.html&permanent=true"
              L"&powerDown=true&autowakeDelay=1",
              14);
  ExpectRoute(L"http://localhost/x/StartPageXhtml", 14);
}

TEST_F(RouteOrder, CapturesAreGreedyAndNotDecoded) {
  const std::wstring download = L"http://localhost/ferrolinksvc/download/http://localhost/a.exe?timeout=30";
  EXPECT_EQ(CaptureOf(4, download, "Url"), L"http://localhost/a.exe");
  EXPECT_EQ(CaptureOf(4, download, "Timeout"), L"30");
  const std::wstring twice = L"http://localhost/ferrolinksvc/download/http://h/a?timeout=1?timeout=2";
  EXPECT_EQ(CaptureOf(4, twice, "Url"), L"http://h/a?timeout=1");

  const std::wstring encoded = L"http://localhost/ferrolinksvc/file/exists/C%3A%2Fa";
  EXPECT_EQ(CaptureOf(1, encoded, "Path"), L"C%3A%2Fa");
  ExpectRoute(encoded, 1);

  const std::wstring usb = L"http://localhost/ferrolinksvc/device/usbmode?mode=a&permanent=b"
                           L"&powerDown=c&autowakeDelay=d&powerDown=e&autowakeDelay=f";
  EXPECT_EQ(CaptureOf(16, usb, "Mode"), L"a");
  EXPECT_EQ(CaptureOf(16, usb, "Permanent"), L"b&powerDown=c&autowakeDelay=d");
  EXPECT_EQ(CaptureOf(16, usb, "PowerDown"), L"e");
  EXPECT_EQ(CaptureOf(16, usb, "Delay"), L"f");
  EXPECT_EQ(CaptureOf(16, usb, "Nope"), L"");
}

}  // namespace
}  // namespace lumen::win
