// The Mac router and the query parsers behind it, on arbitrary URLs and methods: the USB mode
// request (posting its notification, not writing the camera), the shortcut (written into a
// temporary home), the system command (its words are checked, never run), the model and the
// small handlers. Every load must end in exactly one answer or one failure, then "finished".
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/scsi/simulated_camera.h"
#include "mac/app/device_handlers.h"
#include "mac/app/request_handlers.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/qsb_request_router.h"
#include "mac/sys/task.h"
#include "fuzz/scratch_root.h"

namespace fs = std::filesystem;
namespace mac = lumen::mac;

// The system route's command is never started: its executable and words only have to arrive
// whole (what the page wrote, split at blanks).
extern "C" mac::TaskResult
__wrap__ZN5lumen3mac14RunTaskAndWaitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKSt6vectorIS6_SaIS6_EE(
    const std::string& path, const std::vector<std::string>& args) {
  mac::TaskResult result;
  for (const std::string& word : args)
    if (word.find(' ') != std::string::npos) std::abort();
  if (path.find(' ') != std::string::npos) std::abort();
  result.launched = !path.empty();
  if (!result.launched) result.error = "no such file";
  return result;
}

// The log is not under test, and a fuzzing run must not fill the system's.
extern "C" void __wrap__ZN5lumen3mac5NSLogESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view) {}

namespace {

fs::path g_desktop;

class Client : public mac::URLProtocolClient {
 public:
  void didReceiveResponse(const mac::NSHTTPURLResponse&, int) override {
    if (responded_ || failed_ || finished_) std::abort();
    responded_ = true;
  }
  void didLoadData(const std::string&) override {
    if (!responded_ || finished_) std::abort();
  }
  void didFailWithError(const mac::URLLoadError& error) override {
    if (responded_ || failed_ || finished_) std::abort();
    if (error.code != 404 && error.code != 500) std::abort();
    failed_ = true;
  }
  void didFinishLoading() override {
    if (finished_ || (responded_ == failed_)) std::abort();
    finished_ = true;
  }
  bool finished() const { return finished_; }

 private:
  bool responded_ = false, failed_ = false, finished_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path root = lumen::fuzz::MakeScratchRoot("mac-router");
  g_desktop = root / "home" / "Desktop";
  fs::create_directories(g_desktop);
  setenv("HOME", (root / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  const std::string camera = (root / "camera.json").string();
  if (!lumen::scsi::StoreSimCamera(camera, lumen::scsi::SimCameraState{}).ok()) std::abort();
  setenv("LUMEN_CAMERA_SIM", camera.c_str(), 1);

  mac::CameraURLProtocol::registerProtocol();
  mac::QSBRequestRouter& router = mac::QSBRequestRouter::sharedRouter();
  router.registerHandler(std::make_shared<mac::DeviceUSBModeHandler>(true));
  router.registerHandler(std::make_shared<mac::DeviceHandler>());
  router.registerHandler(std::make_shared<mac::CreateShortcutHandler>());
  router.registerHandler(std::make_shared<mac::SystemHandler>());
  router.registerHandler(std::make_shared<mac::FileExistsRequestHandler>());
  router.registerHandler(std::make_shared<mac::PlatformHandler>());
  router.registerHandler(std::make_shared<mac::BundleVersionHandler>());
  router.registerHandler(std::make_shared<mac::SystemLocaleHandler>());
  return 0;
}

// The first byte picks the method, the rest is the absolute URL as the page wrote it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "get", "post", "DELETE", "", "GeT"};
  mac::URLRequest request;
  request.method = kMethods[data[0] & 7];
  request.url.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!mac::CameraURLProtocol::canInitWithRequest(request)) return 0;
  Client client;
  mac::CameraURLProtocol(request, client).startLoading();
  if (!client.finished()) std::abort();
  // Shortcuts pile up otherwise; each run starts from an empty desktop.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(g_desktop, ignored))
    fs::remove_all(entry.path(), ignored);
  return 0;
}
