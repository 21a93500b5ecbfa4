// Whatever a device answers: each command of a model read, a USB mode read and a time-page read
// gets the next piece of the input as its reply (with a status byte that may fail it or cut the
// transfer short), and the reply goes through the decoders both flavours use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera/model_string.h"
#include "camera/vendor_pages.h"
#include "fuzz/reply_transport.h"
#include "win/camera/camera_device.h"
#include "win/camera/usb_mode_request.h"

namespace cam = lumen::camera;
using lumen::fuzz::ReplyTransport;

namespace {

bool Read(ReplyTransport& device, std::uint8_t pageCode, std::vector<std::uint8_t>& buffer) {
  auto cdb = cam::ModeSense10Cdb(pageCode, static_cast<std::uint16_t>(buffer.size()));
  return lumen::win::carry_cdb(&device, static_cast<std::uint32_t>(buffer.size()), cdb.data(),
                               buffer.data(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReplyTransport device({data, size});

  // The Windows model read: fixed first read, a second one sized by the page when it is long.
  std::vector<std::uint8_t> first(cam::kModelFirstReadLength, 0);
  if (Read(device, cam::kModelPageCode, first)) {
    const std::uint8_t n = cam::ModelPageLength(first);
    if (auto secondLength = cam::ModelSecondReadLength(first)) {
      (void)cam::ShortModelText(first);
      std::vector<std::uint8_t> second(*secondLength, 0);
      if (Read(device, cam::kModelPageCode, second))
        (void)cam::WidenModelBytes(cam::WindowsModelBytes(second, n));
    } else {
      (void)cam::WidenModelBytes(cam::WindowsModelBytes(first, n));
    }
  }

  // The Mac two-step read: an 8-byte header says how much to read next.
  std::vector<std::uint8_t> header(8, 0);
  if (Read(device, cam::kModelPageCode, header)) {
    const std::size_t computed = cam::MacModeSenseSize(header);
    std::vector<std::uint8_t> page(std::min<std::size_t>(computed, 0xffff), 0);
    if (Read(device, cam::kModelPageCode, page)) (void)cam::MacModelFromPage(page, computed);
  }

  // The USB mode page into the document both flavours build from it.
  std::vector<std::uint8_t> mode(sizeof(cam::SCSI_ZMBUSBMODE_STD_DATA), 0);
  if (Read(device, cam::kUsbModePageCode, mode)) {
    const auto page = cam::UsbModePageFromBytes(mode);
    (void)cam::DecodeUsbModePage(page);
    (void)lumen::win::UsbModePageToJson(page).dump();
  }

  // A time page read back.
  std::vector<std::uint8_t> time(sizeof(cam::SCSI_ZMBTIME_STD_DATA), 0);
  if (Read(device, cam::kTimePageCode, time)) {
    cam::SCSI_ZMBTIME_STD_DATA page{};
    std::copy(time.begin(), time.end(), cam::AsBytes(page).begin());
    (void)cam::TimePageDigits(page);
  }
  return 0;
}
