// The Mac camera's operations against a device that answers anything: the two-step MODE SENSE
// behind the model, the USB mode read into the document's keys, a USB mode write (which reads the
// capability byte back first), the clock and the tray. Each open of the device may fail too.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "camera/vendor_pages.h"
#include "fuzz/reply_transport.h"
#include "mac/camera/zemba_msc_device.h"
#include "mac/sys/scsi_task_device.h"

namespace cam = lumen::camera;
namespace mac = lumen::mac;

// The log is not under test, and a fuzzing run must not fill the system's.
extern "C" void __wrap__ZN5lumen3mac5NSLogESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view) {}

namespace {

std::span<const std::uint8_t> g_input;
std::size_t g_pos = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The user defaults the USB mode read consults: none, in a home that does not exist.
  setenv("HOME", "/nonexistent/fuzz-home", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent/fuzz-home/.config", 1);
  mac::SetTransportOpener([](const mac::RegistryDevice&, bool) -> lumen::scsi::OpenedTransport {
    // A control byte of 0xFF (when one is left) makes this open fail, as a device that went away.
    if (g_pos < g_input.size() && g_input[g_pos] == 0xFF) {
      ++g_pos;
      return lumen::Failure{ENODEV, "gone"};
    }
    return std::unique_ptr<lumen::scsi::ScsiTransport>(
        std::make_unique<lumen::fuzz::ReplyTransport>(g_input, &g_pos));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_input = {data, size};
  g_pos = 0;
  mac::RegistryDevice device;
  device.guid = "/devices/fuzz";
  device.commandNode = "/nonexistent/sg-fuzz";
  mac::ZembaMSCDevice camera(device, mac::RegistryRoots{}, "ZC-100", device.guid);

  if (auto model = camera.model()) {
    // A model is text the page reported, never longer than the page could hold.
    if (model->size() > 0xFFFF) std::abort();
  }
  if (auto mode = camera.usbModeDictionary()) {
    if (!mode->Find(cam::kKeyCameraMode)) std::abort();
  }
  mac::Dictionary request{{cam::kKeyCameraMode, true}, {cam::kKeyAutowakeDelay, 30}};
  (void)camera.setUSBModeDictionary(request);
  (void)camera.setDateTime(std::chrono::system_clock::time_point{});
  std::size_t pageLength = 0;
  (void)camera._modeSenseTestPageCode(cam::kTimePageCode, &pageLength);
  (void)camera.ejectTray();
  return 0;
}
