#include "win/handlers/registry_value_request.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/registry_key_path.h"

namespace lumen::win {

const RoutePattern& RegistryValueRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/registry/value/(?P<Key>.*)$");
  return pattern;
}

RequestResponse RegistryValueRequest::Process(const uri_request_t&, const MatchResults& what) {
  std::wstring key = Capture(what, "Key");
  if (key.empty()) return ErrorResponse(400, L"no key in uri");
  RegistryKeyPath path;
  if (const wchar_t* problem = DecodeRegistryKeyPath(key, true, path))
    return ErrorResponse(400, problem);

  HKEY opened = nullptr;
  LONG rc = RegOpenKeyExW(path.root, path.subkey.c_str(), 0, KEY_QUERY_VALUE, &opened);
  if (rc != ERROR_SUCCESS) return RegistryFailure(L"RegOpenKeyEx", rc);
  if (path.valueName.empty()) {
    RegCloseKey(opened);
    return ErrorResponse(400, L"no valuename in uri");
  }
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(opened, path.valueName.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data;
  if (rc == ERROR_SUCCESS) {
    // Zero-filled with room for a terminator, so text stored without one still ends.
    data.assign(size + sizeof(wchar_t), 0);
    rc = RegQueryValueExW(opened, path.valueName.c_str(), nullptr, &type, data.data(), &size);
  }
  RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return RegistryFailure(L"RegQueryValueEx", rc);

  std::string value;
  if (type == REG_SZ) {
    value = text::WideToAnsi(reinterpret_cast<const wchar_t*>(data.data()));
  } else if (type == REG_DWORD) {
    std::int32_t number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", number);
    value = buffer;
  } else {
    value = "undefined";
  }
  Json result = Json::object();
  result["key"] = text::WideToAnsi(key);
  result["value"] = value;
  return JsonResponse(200, result);
}

}  // namespace lumen::win
