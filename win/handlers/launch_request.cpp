#include "win/handlers/launch_request.h"

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/path_tokens.h"
#include "win/handlers/shell_open.h"
#include "win/sys/url_escape.h"

namespace lumen::win {

const RoutePattern& LaunchRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/launch/(?P<Path>.*)$");
  return pattern;
}

RequestResponse LaunchRequest::Process(const uri_request_t&, const MatchResults& what) {
  RequestResponse response;
  response.contentType = L"text/plain";

  const std::wstring captured = Capture(what, "Path");
  std::wstring path;
  if (captured.empty() || FAILED(UrlUnescapeW(captured, path))) {
    response.status = 400;
    SetJsonBody(response, MakeErrorDocument(captured.empty() ? L"no cmd" : L"bad path", 0));
    return response;
  }
  ExpandPathTokens(path, false);
  Json result = Json::object();
  result["expanded_path"] = text::WideToUtf8(path);
  // The opener's failure shows in "status", not as an HTTP error.
  result["status"] = ShellOpen(path);
  response.status = 200;
  SetJsonBody(response, result);
  return response;
}

}  // namespace lumen::win
