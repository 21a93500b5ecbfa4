#include "win/handlers/progress_event_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/download_state.h"
#include "win/sys/debug_log.h"

namespace lumen::win {

const RoutePattern& ProgressEventRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/progress/(?P<ID>.*)$");
  return pattern;
}

RequestResponse ProgressEventRequest::Process(const uri_request_t&, const MatchResults& what) {
  DownloadState& state = DownloadState::Instance();
  if (const wchar_t* problem = state.IdProblem(Capture(what, "ID")))
    return ErrorResponse(400, problem);

  Json result = Json::object();
  std::uint32_t progress = state.ulProgress, total = state.ulProgressMax;
  result["progress"] = static_cast<std::int32_t>(progress);
  result["total"] = static_cast<std::int32_t>(total);
  DebugOutput(L"%d - In ProgressEventRequest::Process() - thread - 0x%x, id = 0x%x, "
              L"ulProgress = %d, ulProgressMax = %d\n",
              static_cast<int>(GetTickCount()),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(state.threadHandle)),
              state.threadId, static_cast<int>(progress), static_cast<int>(total));

  bool finished = state.statusCode == BINDSTATUS_ENDDOWNLOADDATA || state.hrFinalStatus != 0;
  if (!finished) {
    result["path"] = "";
    result["status"] = "";
  } else {
    LogMessage("%d - In ProgressEventRequest::Process() - WaitForSingleObject\n",
               static_cast<int>(GetTickCount()));
    std::uint32_t wait = WaitForSingleObject(state.threadHandle, INFINITE);
    LogMessage("%d - In ProgressEventRequest::Process() - thread - 0x%x joined with status %d\n",
               static_cast<int>(GetTickCount()),
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(state.threadHandle)),
               static_cast<int>(wait));
    // The result is read after the thread has ended: a cancel that lands on the very last
    // progress report still turns the transfer into an abort, and must not be told as success.
    HRESULT hr = state.hrFinalStatus;
    result["path"] = text::WideToUtf8(state.path);
    result["status"] = hr == 0 ? "200" : hr == E_ABORT ? "206" : "500";
    state.Reset();
  }
  return JsonResponse(200, result);
}

}  // namespace lumen::win
