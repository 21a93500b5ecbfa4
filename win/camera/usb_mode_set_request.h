#pragma once
// GET .../ferrolinksvc/device/usbmode?mode=&permanent=&powerDown=&autowakeDelay=: writes a new
// USB mode page; {"status"} 0 when the camera took it.
#include "win/bridge/request_response.h"

namespace lumen::win {

class UsbModeSetRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
