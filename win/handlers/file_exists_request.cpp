#include "win/handlers/file_exists_request.h"

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/path_tokens.h"
#include "win/sys/file_probe.h"
#include "win/sys/url_escape.h"

namespace lumen::win {

const RoutePattern& FileExistsRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/file/exists/(?P<Path>.*)$");
  return pattern;
}

RequestResponse FileExistsRequest::Process(const uri_request_t&, const MatchResults& what) {
  RequestResponse response;
  response.contentType = L"text/plain";

  const std::wstring captured = Capture(what, "Path");
  std::wstring path;
  if (captured.empty() || FAILED(UrlUnescapeW(captured, path))) {
    response.status = 400;
    SetJsonBody(response, MakeErrorDocument(captured.empty() ? L"no path" : L"bad path", 0));
    return response;
  }
  Json result = Json::object();
  result["path"] = text::WideToUtf8(path);
  ExpandPathTokens(path, false);
  result["expanded_path"] = text::WideToUtf8(path);
  result["exists"] = OpensAsExistingFile(path) ? "true" : "false";
  response.status = 200;
  SetJsonBody(response, result);
  return response;
}

}  // namespace lumen::win
