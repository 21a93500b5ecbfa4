#include "win/handlers/geolocation_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/sys/debug_log.h"
#include "win/sys/debug_output.h"
#include "win/sys/system_info.h"

namespace lumen::win {

const RoutePattern& GeolocationRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/geolocation$");
  return pattern;
}

RequestResponse GeolocationRequest::Process(const uri_request_t&, const MatchResults&) {
  // Which source named the country goes to the debugger output and the debug log: a machine
  // without a territory in its locale otherwise answers from its time zone with no hint why.
  std::wstring territory = GetUserGeoTerritory();
  std::wstring source = L"the user's locale";
  if (territory.empty()) {
    source = L"the system's default locale";
    if (GetDefaultLocaleTerritory(territory) != 0) {
      std::string zone;
      const uint32_t error = GetTimeZoneTerritory(territory, zone);
      const std::wstring zoneText = text::Utf8ToWide(zone);
      if (error != 0) {
        const std::wstring line = L"GeolocationRequest: no locale names a territory and " +
                                  (zone.empty() ? std::wstring(L"no time zone is named")
                                                : L"the time zone " + zoneText + L" has no country");
        OutputDebugStringW((line + L"\n").c_str());
        LogMessage("%s", text::WideToUtf8(line).c_str());
        return ErrorResponse(400, L"GetLocaleInfo", static_cast<int>(error));
      }
      source = L"the time zone " + zoneText;
    }
  }
  const std::wstring line = L"GeolocationRequest: territory " + territory + L" from " + source;
  OutputDebugStringW((line + L"\n").c_str());
  LogMessage("%s", text::WideToUtf8(line).c_str());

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
