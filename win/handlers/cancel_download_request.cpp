#include "win/handlers/cancel_download_request.h"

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
  RequestResponse response;
  response.contentType = L"text/plain";
  DownloadState& state = DownloadState::Instance();

  std::wstring id = Capture(what, "ID");
  if (id.empty() || static_cast<std::uint32_t>(CaptureNumber(id)) != state.threadId) {
    response.status = 400;
    SetJsonBody(response, MakeErrorDocument(id.empty() ? L"missing ID" : L"ID mismatch", 0));
    return response;
  }
  if (state.statusCode == BINDSTATUS_ENDDOWNLOADDATA) {
    // Too late to cancel; the answer has no body, so the request goes on to the network.
    DebugOutput(L"can't cancel the download - already finished\n");
    response.status = 200;
    return response;
  }
  DebugOutput(L"In CancelDownloadRequest::Process - cancelling the download\n");
  state.Cancel();
  Json result = Json::object();
  result["canceled"] = 1;
  response.status = 200;
  SetJsonBody(response, result);
  return response;
}

}  // namespace lumen::win
