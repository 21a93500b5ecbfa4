#include "win/handlers/download_installer_request.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/download_state.h"
#include "win/handlers/path_guard.h"
#include "win/sys/known_folders.h"
#include "win/sys/path_tokens.h"
#include "win/sys/url_escape.h"

namespace lumen::win {
namespace {

// The host (and port) of the request as the page wrote it, for the URLs it is to poll.
std::wstring AnswerHost(const uri_request_t& url) {
  std::wstring host = L"localhost";
  std::wstring canonical;
  if (SUCCEEDED(CoInternetParseUrl(url, PARSE_CANONICALIZE, URL_UNESCAPE, canonical,
                                   INTERNET_MAX_URL_LENGTH))) {
    static const RoutePattern hostPattern(L"//(?P<Host>[^/:]*):*(?P<Port>\\d*)");
    MatchResults what;
    if (hostPattern.Search(canonical, &what)) {
      host = Capture(what, "Host");
      std::wstring port = Capture(what, "Port");
      if (!port.empty()) host += L":" + port;
    }
  }
  return host;
}

}  // namespace

const RoutePattern& DownloadInstallerRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/download/(?P<Url>.*)\\?timeout=(?P<Timeout>.*)$");
  return pattern;
}

RequestResponse DownloadInstallerRequest::Process(const uri_request_t& url,
                                                  const MatchResults& what) {
  DownloadState& state = DownloadState::Instance();

  if (state.threadHandle && WaitForSingleObject(state.threadHandle, 0) == WAIT_TIMEOUT)
    return ErrorResponse(503, L"previous download still running");
  state.Reset();

  state.url = Capture(what, "Url");
  if (state.url.empty()) return ErrorResponse(400, L"no url");

  std::wstring timeout = Capture(what, "Timeout");
  if (!timeout.empty()) {
    state.timeoutMs = static_cast<std::uint32_t>(CaptureNumber(timeout)) * 1000u;
    if (state.timeoutMs == 0) return ErrorResponse(400, L"Timeout invalid");
  } else {
    state.timeoutMs = 30000;
  }

  static const RoutePattern filenamePattern(L".*/(?P<Filename>.*)$");
  MatchResults name;
  if (!filenamePattern.FullMatch(state.url, &name)) return ErrorResponse(400, L"no filename");
  std::wstring filename = Capture(name, "Filename");
  // The name comes from the page; it must not lead out of the temporary folder.
  if (ClimbsOutOfFolder(filename)) return ErrorResponse(400, L"no filename");

  // Without a private temporary folder the token would expand to nothing and the file would land
  // in the root folder: no download at all is the only safe answer.
  std::wstring tempFolder;
  if (GetTempFolderPath(tempFolder) == 0) return ErrorResponse(500, L"GetTempPath", 5);

  state.path = L"FOLDERID_Temp/" + filename;
  ExpandPathTokens(state.path, false);
  state.window = GetActiveWindow();

  state.threadHandle = BeginThreadEx(DownloadThread, nullptr, &state.threadId);
  if (!state.threadHandle) return ErrorResponse(500, L"_beginthreadex", 8);  // not enough memory
  DebugOutput(L"%d - In DownloadInstallerRequest::Process() - thread handle = 0x%x, id = 0x%x\n",
              static_cast<int>(GetTickCount()),
              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(state.threadHandle)),
              state.threadId);

  std::wstring host = AnswerHost(url);
  char buffer[2200];
  Json result = Json::object();
  std::snprintf(buffer, sizeof buffer, "http://%s/ferrolinksvc/progress/%d",
                text::WideToAnsi(host).c_str(), static_cast<int>(state.threadId));
  result["progressURL"] = buffer;
  std::snprintf(buffer, sizeof buffer, "http://%s/ferrolinksvc/canceldownload/%d",
                text::WideToAnsi(host).c_str(), static_cast<int>(state.threadId));
  result["cancelURL"] = buffer;
  return JsonResponse(200, result);
}

}  // namespace lumen::win
