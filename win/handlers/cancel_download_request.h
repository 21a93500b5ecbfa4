#pragma once
// GET .../ferrolinksvc/canceldownload/<id>: asks the running download to stop.
#include "win/bridge/request_response.h"

namespace lumen::win {

class CancelDownloadRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
