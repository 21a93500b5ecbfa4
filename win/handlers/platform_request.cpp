#include "win/handlers/platform_request.h"

#include <string>

#include <nlohmann/json.hpp>

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/sys/system_info.h"

namespace lumen::win {

const RoutePattern& PlatformRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/platform$");
  return pattern;
}

RequestResponse PlatformRequest::Process(const uri_request_t&, const MatchResults&) {
  OsVersionInfo version;
  GetOsVersion(version);  // an unreadable release reads as 0.0.0.0
  const std::string version_text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                   std::to_string(version.build) + "." + std::to_string(version.servicePackMajor);

  // The page tells which dialect of the bridge it talks to from "platform".
  Json result = Json::object();
  result["platform"] = "Windows";
  result["version"] = version_text;
  result["architecture"] = GetProcessorArchitecture() == L"x86" ? "x86" : "x64";
  return JsonResponse(200, result);
}

}  // namespace lumen::win
