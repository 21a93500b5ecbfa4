#include "win/handlers/browse_request.h"

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/shell_open.h"

namespace lumen::win {

const RoutePattern& BrowseRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/web/browse/(?P<Url>.*)$");
  return pattern;
}

RequestResponse BrowseRequest::Process(const uri_request_t&, const MatchResults& what) {
  RequestResponse response;
  response.contentType = L"text/plain";

  const std::wstring url = Capture(what, "Url");
  if (url.empty()) {
    response.status = 400;
    SetJsonBody(response, MakeErrorDocument(L"no url", 0));
    return response;
  }

  Json result = Json::object();
  result["status"] = ShellOpen(url);  // the opener's failure shows here, not as an HTTP error
  response.status = 200;
  SetJsonBody(response, result);
  return response;
}

}  // namespace lumen::win
