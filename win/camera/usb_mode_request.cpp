#include "win/camera/usb_mode_request.h"

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/route_table.h"
#include "win/camera/camera_device.h"
#include "win/sys/file_probe.h"
#include "win/sys/path_tokens.h"

namespace lumen::win {
namespace {

// The override's text up to its first zero byte; nullopt when there is no file to serve (none,
// unreadable, not a regular file, or too large), so that the camera answers.
std::optional<std::string> ReadOverrideFile() {
  std::wstring path = kUsbModeOverridePath;
  ExpandPathTokens(path, false);
  auto buffer = ReadSmallRegularFile(text::WideToUtf8(path), kUsbModeOverrideLimit);
  if (!buffer) return std::nullopt;
  const std::size_t zero = buffer->find('\0');
  if (zero != std::string::npos) buffer->resize(zero);
  return buffer;
}

}  // namespace

Json UsbModePageToJson(const camera::SCSI_ZMBUSBMODE_STD_DATA& page) {
  const camera::UsbModeReport r = camera::DecodeUsbModePage(page);
  Json doc = Json::object();
  doc[camera::kKeySupportsAutoPowerCycle] = r.supportsAutoPowerCycle;
  doc[camera::kKeySupportsVariableAutoWakeup] = r.supportsVariableAutoWakeup;
  doc[camera::kKeyIsCompositeDevice] = r.isCompositeDevice;
  doc[camera::kKeyCameraMode] = r.cameraMode;
  doc[camera::kKeyStartupMode] = r.startupMode;
  doc[camera::kKeyMemoryMode] = r.memoryMode;
  doc[camera::kKeyAutoWakeup] = r.AutoWakeupSigned();
  return doc;
}

const RoutePattern& UsbModeRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/device/usbmode$");
  return pattern;
}

RequestResponse UsbModeRequest::Process(const uri_request_t&, const MatchResults&) {
  if (auto text = ReadOverrideFile()) {
    RequestResponse response = PlainResponse(200);
    response.body = std::make_shared<const std::string>(std::move(*text));
    return response;
  }
  camera::SCSI_ZMBUSBMODE_STD_DATA page{};
  if (!CameraGetUSBModePage(page)) return ErrorResponse(500, L"CameraGetUSBModePage failed");
  return JsonResponse(200, UsbModePageToJson(page));
}

}  // namespace lumen::win
