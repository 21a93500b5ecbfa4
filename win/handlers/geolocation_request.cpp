#include "win/handlers/geolocation_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/sys/system_info.h"

namespace lumen::win {

const RoutePattern& GeolocationRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/geolocation$");
  return pattern;
}

RequestResponse GeolocationRequest::Process(const uri_request_t&, const MatchResults&) {
  std::wstring territory = GetUserGeoTerritory();
  if (territory.empty()) {
    if (const uint32_t error = GetDefaultLocaleTerritory(territory); error != 0)
      return ErrorResponse(400, L"GetLocaleInfo", static_cast<int>(error));
  }

  std::wstring iso2, iso3;
  uint32_t error = GetGeoInfo(territory, GEO_ISO2, iso2);
  if (error == 0) error = GetGeoInfo(territory, GEO_ISO3, iso3);
  if (error != 0) return ErrorResponse(400, L"GetGeoInfo", static_cast<int>(error));

  Json result = Json::object();
  result["geo_iso2"] = text::WideToAnsi(iso2);
  result["geo_iso3"] = text::WideToAnsi(iso3);
  return JsonResponse(200, result);
}

}  // namespace lumen::win
