#include "win/handlers/path_capture.h"

#include "win/bridge/route_table.h"
#include "win/sys/url_escape.h"

namespace lumen::win {

const wchar_t* UnescapePathCapture(const MatchResults& what, const wchar_t* missing,
                                   std::wstring& path) {
  const std::wstring captured = Capture(what, "Path");
  if (captured.empty()) return missing;
  if (FAILED(UrlUnescapeW(captured, path))) return L"bad path";
  return nullptr;
}

}  // namespace lumen::win
