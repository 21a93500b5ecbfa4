#pragma once
// GET .../ferrolinksvc/file/exists/<path>: whether a file (not a folder) exists.
#include "win/bridge/request_response.h"

namespace lumen::win {

class FileExistsRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
