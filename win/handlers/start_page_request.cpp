#include "win/handlers/start_page_request.h"

#include <vector>

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/registry_key_path.h"
#include "win/sys/registry_store.h"

namespace lumen::win {

const RoutePattern& StartPageRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/StartPage.html.*");
  return pattern;
}

std::wstring ConfiguredStartPage() {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    ReportRegistryStoreProblem(rc);
    return {};
  }
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key, L"FLStartPage", nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) {
    RegCloseKey(key);
    ReportRegistryStoreProblem(rc);
    return {};
  }
  std::vector<BYTE> data(size + sizeof(wchar_t), 0);
  rc = RegQueryValueExW(key, L"FLStartPage", nullptr, &type, data.data(), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
  return reinterpret_cast<const wchar_t*>(data.data());
}

// Without a usable configured address the answer is empty (status 0, no body), so the request
// goes on to the network and the page loads from its own address.
RequestResponse StartPageRequest::Process(const uri_request_t&, const MatchResults&) {
  std::wstring location = ConfiguredStartPage();
  // An empty address would send the browser back to the same URL, again and again.
  if (location.empty()) return PlainResponse(0);
  RequestResponse redirect = PlainResponse(307);
  redirect.location = location;
  return redirect;
}

}  // namespace lumen::win
