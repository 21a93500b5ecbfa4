#pragma once
// GET .../ferrolinksvc/platform: {"platform", "version", "architecture"}.
#include "win/bridge/request_response.h"

namespace lumen::win {

class PlatformRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
