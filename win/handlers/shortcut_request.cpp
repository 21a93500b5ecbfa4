#include "win/handlers/shortcut_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/path_guard.h"
#include "win/sys/internet_shortcut.h"
#include "win/sys/path_tokens.h"

namespace lumen::win {

const RoutePattern& ShortcutRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/shortcut\\?url=(?P<Url>.*)&title=(?P<Title>.*)$");
  return pattern;
}

RequestResponse ShortcutRequest::Process(const uri_request_t&, const MatchResults& what) {
  const std::wstring url = Capture(what, "Url");
  if (url.empty()) return ErrorResponse(400, L"no url");
  const std::wstring title = Capture(what, "Title");
  if (title.empty()) return ErrorResponse(400, L"no title");
  // The title comes from the page; the file must stay on the desktop.
  if (ClimbsOutOfFolder(title)) return ErrorResponse(400, L"bad title");

  InternetShortcut shortcut;
  if (HRESULT hr = shortcut.SetURL(url, 0); FAILED(hr)) return ErrorResponse(500, L"SetURL", hr);
  std::wstring path = L"FOLDERID_Desktop\\" + title + L".url";
  ExpandPathTokens(path, false);
  // A shortcut that was not written is not a success: the page hears why.
  if (HRESULT hr = shortcut.Save(path, true); FAILED(hr)) return ErrorResponse(500, L"Save", hr);

  Json result = Json::object();
  result["shortcut_path"] = text::WideToUtf8(path);
  return JsonResponse(200, result);
}

}  // namespace lumen::win
