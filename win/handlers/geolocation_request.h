#pragma once
// GET .../ferrolinksvc/geolocation: {"geo_iso2", "geo_iso3"} of the user's country.
#include "win/bridge/request_response.h"

namespace lumen::win {

class GeolocationRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
