#include "win/handlers/browse_request.h"

#include <nlohmann/json.hpp>

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/shell_open.h"

namespace lumen::win {

const RoutePattern& BrowseRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/web/browse/(?P<Url>.*)$");
  return pattern;
}

RequestResponse BrowseRequest::Process(const uri_request_t&, const MatchResults& what) {
  const std::wstring url = Capture(what, "Url");
  if (url.empty()) return ErrorResponse(400, L"no url");

  Json result = Json::object();
  result["status"] = ShellOpen(url);  // the opener's failure shows here, not as an HTTP error
  return JsonResponse(200, result);
}

}  // namespace lumen::win
