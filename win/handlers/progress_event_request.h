#pragma once
// GET .../ferrolinksvc/progress/<id>: the download's progress, and once it has ended its result.
#include "win/bridge/request_response.h"

namespace lumen::win {

class ProgressEventRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
