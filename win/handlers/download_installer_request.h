#pragma once
// GET .../ferrolinksvc/download/<url>?timeout=<seconds>: starts the installer download.
#include "win/bridge/request_response.h"

namespace lumen::win {

class DownloadInstallerRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
