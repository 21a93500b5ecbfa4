#pragma once
// GET .../ferrolinksvc/device/usbmode: the override file on the desktop when there is one, else the
// camera's USB mode page as a document.
#include <cstddef>

#include "camera/vendor_pages.h"
#include "win/bridge/json_document.h"
#include "win/bridge/request_response.h"

namespace lumen::win {

class UsbModeRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

// The members, in order, from the page's bits; `autoWakeup` is the raw delay field, signed.
Json UsbModePageToJson(const camera::SCSI_ZMBUSBMODE_STD_DATA& page);

// The override file's name, before its folder token is expanded.
inline constexpr const wchar_t* kUsbModeOverridePath = L"FOLDERID_Desktop\\override_usb_mode.json";
// An override larger than this is not served (the camera answers instead): it is a small JSON
// document, and reading an arbitrary file whole into memory is no answer to a page.
inline constexpr std::size_t kUsbModeOverrideLimit = 1 << 20;

}  // namespace lumen::win
