#include "win/handlers/registry_value_set_request.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/handlers/registry_key_path.h"

namespace lumen::win {
namespace {

// The whole text as an unsigned 32-bit number, read as a wide input stream reads one, without
// skipping leading blanks.
bool ReadDword(const std::wstring& text, DWORD& out) {
  std::wistringstream in(text);
  in >> std::noskipws >> out;
  return !in.fail() && in.peek() == std::char_traits<wchar_t>::eof();
}

}  // namespace

const RoutePattern& RegistryValueSetRequest::Pattern() {
  static const RoutePattern pattern =
      CompileRoutePattern(L".*/ferrolinksvc/registry/value/(?P<Key>.*)=(?P<Value>.*)$");
  return pattern;
}

RequestResponse RegistryValueSetRequest::Process(const uri_request_t&, const MatchResults& what) {
  // Everything this request writes is the page's, held to the page's allowance: a page that
  // fills it leaves the user's own `reg` and the program's settings room in every root.
  RegistryPageWriteScope page;
  std::wstring key = Capture(what, "Key");
  if (key.empty()) return ErrorResponse(400, L"no key in uri");
  const std::wstring value = Capture(what, "Value");
  if (value.empty()) return ErrorResponse(400, L"no value  in uri");
  RegistryKeyPath path;
  if (const wchar_t* problem = DecodeRegistryKeyPath(key, false, path))
    return ErrorResponse(400, problem);
  if (path.valueName.empty()) return ErrorResponse(400, L"no valuename in uri");

  HKEY opened = nullptr;
  LONG rc = RegCreateKeyExW(path.root, path.subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &opened, nullptr);
  if (rc != ERROR_SUCCESS) return RegistryFailure(L"RegCreateKeyEx", rc);
  DWORD number = 0;
  if (ReadDword(value, number)) {
    rc = RegSetValueExW(opened, path.valueName.c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&number), sizeof number);
  } else {
    rc = RegSetValueExW(opened, path.valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return RegistryFailure(L"RegSetValueEx", rc);
  Json result = Json::object();
  result["status"] = 0;
  return JsonResponse(200, result);
}

}  // namespace lumen::win
