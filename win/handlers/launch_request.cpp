#include "win/handlers/launch_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/path_capture.h"
#include "win/handlers/shell_open.h"
#include "win/sys/path_tokens.h"

namespace lumen::win {

const RoutePattern& LaunchRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/launch/(?P<Path>.*)$");
  return pattern;
}

RequestResponse LaunchRequest::Process(const uri_request_t&, const MatchResults& what) {
  std::wstring path;
  if (const wchar_t* problem = UnescapePathCapture(what, L"no cmd", path))
    return ErrorResponse(400, problem);
  ExpandPathTokens(path, false);
  Json result = Json::object();
  result["expanded_path"] = text::WideToUtf8(path);
  // The opener's failure shows in "status", not as an HTTP error.
  result["status"] = ShellOpen(path);
  return JsonResponse(200, result);
}

}  // namespace lumen::win
