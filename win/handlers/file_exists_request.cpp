#include "win/handlers/file_exists_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/path_capture.h"
#include "win/sys/file_probe.h"
#include "win/sys/path_tokens.h"

namespace lumen::win {

const RoutePattern& FileExistsRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/file/exists/(?P<Path>.*)$");
  return pattern;
}

RequestResponse FileExistsRequest::Process(const uri_request_t&, const MatchResults& what) {
  std::wstring path;
  if (const wchar_t* problem = UnescapePathCapture(what, L"no path", path))
    return ErrorResponse(400, problem);
  Json result = Json::object();
  result["path"] = text::WideToUtf8(path);
  ExpandPathTokens(path, false);
  result["expanded_path"] = text::WideToUtf8(path);
  result["exists"] = OpensAsExistingFile(path) ? "true" : "false";
  return JsonResponse(200, result);
}

}  // namespace lumen::win
