#pragma once
// Any URL holding "/StartPage", a character and "html": redirects to the configured start page.
#include "win/bridge/request_response.h"

namespace lumen::win {

class StartPageRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
