#include "win/handlers/registry_value_request.h"

#include <cstdio>
#include <cstring>
#include <vector>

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
  RequestResponse response;
  response.contentType = L"text/plain";
  auto fail = [&response](int status, const wchar_t* message, int code) {
    response.status = status;
    SetJsonBody(response, MakeErrorDocument(message, code));
    return response;
  };

  std::wstring key = Capture(what, "Key");
  if (key.empty()) return fail(400, L"no key in uri", 0);
  key = DecodeKeyEscapes(key, true);
  RegistryKeyPath path;
  switch (ParseRegistryKeyPath(key, path)) {
    case KeyPathProblem::kRootNotUnderstood: return fail(400, L"root of key not understood", 0);
    case KeyPathProblem::kNoSubkey: return fail(400, L"no subkey in uri", 0);
    case KeyPathProblem::kNone: break;
  }

  HKEY opened = nullptr;
  LONG rc = RegOpenKeyExW(path.root, path.subkey.c_str(), 0, KEY_QUERY_VALUE, &opened);
  if (rc != ERROR_SUCCESS) {
    ReportRegistryStoreProblem(rc);
    return fail(500, L"RegOpenKeyEx", rc);
  }
  if (path.valueName.empty()) {
    RegCloseKey(opened);
    return fail(400, L"no valuename in uri", 0);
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
  if (rc != ERROR_SUCCESS) {
    ReportRegistryStoreProblem(rc);
    return fail(500, L"RegQueryValueEx", rc);
  }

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
  response.status = 200;
  SetJsonBody(response, result);
  return response;
}

}  // namespace lumen::win
