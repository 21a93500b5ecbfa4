#pragma once
// GET .../ferrolinksvc/launch/<path>: opens a file with the desktop's opener.
#include "win/bridge/request_response.h"

namespace lumen::win {

class LaunchRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
