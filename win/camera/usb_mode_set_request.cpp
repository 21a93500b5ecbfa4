#include "win/camera/usb_mode_set_request.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "camera/vendor_pages.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/camera/camera_device.h"

namespace lumen::win {
namespace {

std::optional<bool> TrueOrFalse(const std::wstring& text) {
  if (text == L"true") return true;
  if (text == L"false") return false;
  return std::nullopt;
}

// The whole text as a decimal integer: an optional sign, then digits and nothing else (no blanks).
// Its value saturates, as only the caller knows which range it may take.
std::optional<std::int64_t> WholeInteger(const std::wstring& text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == L'-';
  if (!text.empty() && (text[0] == L'+' || text[0] == L'-')) i = 1;
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    if (value < (std::int64_t{1} << 40)) value = value * 10 + (text[i] - L'0');
  }
  return negative ? -value : value;
}

// The delay in milliseconds that the page's field can carry (it holds the delay divided by ten
// in 32 bits).
std::optional<std::uint32_t> Delay(std::int64_t value) {
  if (value < 0 || value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

const RoutePattern& UsbModeSetRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(
      L".*/ferrolinksvc/device/usbmode\\?mode=(?P<Mode>.*)&permanent=(?P<Permanent>.*)"
      L"&powerDown=(?P<PowerDown>.*)&autowakeDelay=(?P<Delay>.*)$");
  return pattern;
}

RequestResponse UsbModeSetRequest::Process(const uri_request_t&, const MatchResults& what) {
  const std::wstring mode = Capture(what, "Mode");
  const std::wstring powerDownText = Capture(what, "PowerDown");
  const std::wstring permanentText = Capture(what, "Permanent");
  const std::wstring delayText = Capture(what, "Delay");

  const bool cameraMode = mode == L"ptp";
  const bool startupMode = mode == L"startup";
  const bool memoryMode = mode == L"memoryMode";
  if (!cameraMode && !startupMode && !memoryMode) return ErrorResponse(400, L"invalid mode");
  const auto powerDown = TrueOrFalse(powerDownText);
  if (!powerDown) return ErrorResponse(400, L"invalid power down parameter");
  const auto permanent = TrueOrFalse(permanentText);
  if (!permanent) return ErrorResponse(400, L"invalid power down permanence parameter");
  // The delay must read as an integer either way; it is written only with power down on, so
  // only then must it also fit the page.
  const auto given = WholeInteger(delayText);
  if (!given) return ErrorResponse(400, L"invalid autowake parameter");
  std::uint32_t delay = 0;
  if (*powerDown) {
    const auto fits = Delay(*given);
    if (!fits) return ErrorResponse(400, L"invalid autowake parameter");
    delay = *fits;
  }

  const auto page = camera::BuildUsbModePage(cameraMode, startupMode, memoryMode, *powerDown,
                                             *permanent, delay);
  const bool accepted = CameraSetUSBMode(page);
  Json result = Json::object();
  result["status"] = accepted ? 0 : 500;
  return JsonResponse(accepted ? 200 : 500, result);
}

}  // namespace lumen::win
