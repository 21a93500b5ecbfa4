#pragma once
// GET .../ferrolinksvc/shortcut?url=<url>&title=<title>: an Internet shortcut on the desktop.
#include "win/bridge/request_response.h"

namespace lumen::win {

class ShortcutRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
