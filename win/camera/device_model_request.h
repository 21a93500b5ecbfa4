#pragma once
// GET .../ferrolinksvc/device/model: {"model"}, from the registry or the camera; always 200.
#include "win/bridge/request_response.h"

namespace lumen::win {

class DeviceModelRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
