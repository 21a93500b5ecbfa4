#pragma once
// GET .../ferrolinksvc/web/browse/<url>: opens the URL, exactly as written, in the default browser.
#include "win/bridge/request_response.h"

namespace lumen::win {

class BrowseRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
