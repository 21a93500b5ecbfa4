#include "win/handlers/cancel_download_request.h"

#include <nlohmann/json.hpp>

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/download_state.h"

namespace lumen::win {

const RoutePattern& CancelDownloadRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/canceldownload/(?P<ID>.*)$");
  return pattern;
}

RequestResponse CancelDownloadRequest::Process(const uri_request_t&, const MatchResults& what) {
  DownloadState& state = DownloadState::Instance();
  if (const wchar_t* problem = state.IdProblem(Capture(what, "ID")))
    return ErrorResponse(400, problem);
  if (state.statusCode == BINDSTATUS_ENDDOWNLOADDATA) {
    // Too late to cancel; the answer has no body, so the request goes on to the network.
    DebugOutput(L"can't cancel the download - already finished\n");
    return PlainResponse(200);
  }
  DebugOutput(L"In CancelDownloadRequest::Process - cancelling the download\n");
  state.Cancel();
  Json result = Json::object();
  result["canceled"] = 1;
  return JsonResponse(200, result);
}

}  // namespace lumen::win
