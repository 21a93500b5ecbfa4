#pragma once
// GET .../ferrolinksvc/bundle/version/...: not offered by this flavour (501).
#include "win/bridge/request_response.h"

namespace lumen::win {

class BundleVersionRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
