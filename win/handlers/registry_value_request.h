#pragma once
// GET .../ferrolinksvc/registry/value/<root>/<subkey>/<name>: reads one registry value.
#include "win/bridge/request_response.h"

namespace lumen::win {

class RegistryValueRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
