/*
 * Answers two bridge routes about the attached camera: its model and its USB mode. Each handler
 * takes the shared list's main device once, when it is constructed, and keeps it, so a camera that
 * arrives later is not seen by a handler that already exists. The model route prefers a
 * user-default override to the camera's own model. The USB mode route reads the desktop override
 * file before the camera, and parses a change from the query into flags and a delay. The change is
 * then either posted as a notification or written to the camera.
 */
#include "mac/app/device_handlers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "camera/vendor_pages.h"
#include "mac/bridge/debug_logging.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/sys/file_manager.h"
#include "mac/sys/notification_center.h"
#include "mac/sys/system_log.h"
#include "mac/sys/user_defaults.h"

namespace lumen::mac {
namespace {

namespace cam = lumen::camera;

// Folds ASCII byte by byte, so "POST" becomes "post". The cast to unsigned char keeps bytes above
// 0x7f out of tolower's undefined range.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only spaces and tabs are stripped, not line breaks, so "  ptp\t" becomes "ptp". An all-blank
// value becomes empty, and the mode check then rejects it.
std::string TrimWhitespace(const std::string& s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The platform's intValue: leading blanks, an optional sign and the digits that follow; 0 when
// there are none, the nearest limit when there are too many.
std::int64_t LeadingInteger(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::int64_t value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + (s[i] - '0');
    // The limit is checked after every digit, so the int64 never overflows. "99999999999" gives
    // INT_MAX and "-99999999999" gives INT_MIN, while "  -12abc" gives -12 and "x5" gives 0.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return negative ? -value : value;
}

QSBResponsePtr BadQuery() {
  return QSBRequestResponse::initWithErrorCodeMessageString(400, "bad or missing query term");
}

// The caller picks the status: 404 when there is no device or model, 500 when a GET found neither
// the file nor the camera's dictionary.
QSBResponsePtr NoDevice(int code) {
  return QSBRequestResponse::initWithErrorCodeMessageString(code, "no device found");
}

}  // namespace

// The path is rebuilt and read on every GET, so adding or removing the file takes effect without a
// restart.
std::string OverrideUSBModeFilePath() { return HomeDirectory() + "/Desktop/override_usb_mode.json"; }

DeviceHandler::DeviceHandler()
    : QSBRequestHandlerBase("/device/model"),
      _device(ZembaMSCDeviceList::sharedDeviceList().mainDevice()) {
  // The model is not part of the line, as it never was.
  NSLog(_device ? "Found device: " : "Did not find a Zemba device");
}

// The default wins even when no camera is attached. Without it, the camera's model is used, and
// failing that the reply is 404.
QSBResponsePtr DeviceHandler::processRequest(const URLRequest&) {
  if (auto model = UserDefaults::Standard().StringForKey("OverrideModelDeviceString"))
    return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"model", *model}});
  if (_device) {
    if (auto model = _device->model())
      return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"model", *model}});
    NSLog("DeviceHandler - No model string found");
  } else {
    NSLog("DeviceHandler - No device found");
  }
  return NoDevice(404);
}

DeviceUSBModeHandler::DeviceUSBModeHandler(bool notify)
    : QSBRequestHandlerBase("/device/usbmode"),
      _device(ZembaMSCDeviceList::sharedDeviceList().mainDevice()),
      _notifyRatherThanSetMode(notify) {}

// Only "get" and "post" are served, in any case. A POST with no bound device is answered 404
// before its query is parsed.
QSBResponsePtr DeviceUSBModeHandler::processRequest(const URLRequest& request) {
  const std::string method = Lower(request.method);
  if (method == "get") return _processGet();
  if (method == "post") {
    if (_device) return _processPut(request);
    NSLog("No device.");
    return NoDevice(404);
  }
  return QSBRequestResponse::initWithErrorCodeMessageString(405, "Method must be GET or PUT.");
}

// The file's bytes are returned as they are, unparsed, as text/plain.
QSBResponsePtr DeviceUSBModeHandler::_processGet() {
  std::string bytes;
  if (ReadFile(OverrideUSBModeFilePath(), &bytes))
    return QSBRequestResponse::initWithContentTypeData("text/plain", std::move(bytes));
  if (_device) {
    if (auto dictionary = _device->usbModeDictionary())
      return QSBRequestResponse::initWithDictionaryForJSONResponse(*dictionary);
  }
  return NoDevice(500);
}

QSBResponsePtr DeviceUSBModeHandler::_processPut(const URLRequest& request) {
  const auto raw = ParseURL(request.url).query;
  // A query whose escapes do not decode is no query at all.
  const std::optional<std::string> query = raw ? ReplacingPercentEscapes(*raw) : std::nullopt;
  if (!query) {
    std::printf("Missing query string");
    std::fflush(stdout);
    return BadQuery();
  }
  if (IsMLogEnabled()) MLog("DeviceUSBModeHandler query: " + *query);
  const std::vector<std::string> terms = ComponentsSeparatedBy(*query, '&');
  // Duplicate terms are allowed. Later powerdown, permanent or autowakedelay values replace
  // earlier ones, but mode flags only ever get set, so "mode=ptp&mode=memory" turns on both
  // cameraMode and memoryMode.
  if (terms.size() > 4) return BadQuery();

  bool startupMode = false, cameraMode = false, memoryMode = false, powerDown = false,
       permanent = false;
  std::int64_t autowakeDelay = 0;
  for (const std::string& term : terms) {
    const std::vector<std::string> pair = ComponentsSeparatedBy(term, '=');
    if (pair.size() != 2) return BadQuery();
    // Keys are case-insensitive, but a mode value is matched exactly after trimming, so "PTP" is
    // rejected. The true/false values are lowercased, so "TRUE" counts as true and any other word
    // as false.
    const std::string key = Lower(pair[0]);
    const std::string& value = pair[1];
    if (key == "mode") {
      const std::string mode = TrimWhitespace(value);
      if (std::find(_validUSBModes.begin(), _validUSBModes.end(), mode) == _validUSBModes.end())
        return BadQuery();
      if (mode == "startup") startupMode = true;
      if (mode == "memory") memoryMode = true;
      if (mode == "ptp") cameraMode = true;
    } else if (key == "powerdown") {
      powerDown = Lower(value) == "true";
    } else if (key == "autowakedelay") {
      autowakeDelay = LeadingInteger(value);
    } else if (key == "permanent") {
      permanent = Lower(value) == "true";
    } else {
      return BadQuery();
    }
  }

  // Keys absent from the query are sent as false or 0, so every change carries the whole state.
  Dictionary request_values{{cam::kKeyStartupMode, startupMode},
                            {cam::kKeyCameraMode, cameraMode},
                            {cam::kKeyMemoryMode, memoryMode},
                            {cam::kKeyPowerDown, powerDown},
                            {cam::kKeyPermanent, permanent},
                            {cam::kKeyAutowakeDelay, autowakeDelay}};
  // In notify mode nothing is written and the reply is status 0 whatever the listener does. A
  // failed direct write is answered 404.
  if (_notifyRatherThanSetMode) {
    NotificationCenter::Default().Post(
        {DeviceUSBModeHandlerModeChangeNotification, this, request_values});
  } else if (!_device->setUSBModeDictionary(request_values)) {
    return NoDevice(404);
  }
  return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", 0}});
}

}  // namespace lumen::mac
