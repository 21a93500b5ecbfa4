#include "win/handlers/registry_key_path.h"

#include <boost/xpressive/xpressive_dynamic.hpp>
#include <cstdio>

#include "win/bridge/json_document.h"

namespace lumen::win {
namespace {

namespace xp = boost::xpressive;

void DecodeOne(std::wstring& key, const wchar_t* escape, wchar_t replacement) {
  for (std::size_t at = key.find(escape); at != std::wstring::npos; at = key.find(escape, at + 1)) {
    if (at > 0 && key[at - 1] == L'%') continue;
    key.replace(at, 3, 1, replacement);
  }
}

}  // namespace

std::wstring DecodeKeyEscapes(std::wstring key, bool braces) {
  DecodeOne(key, L"%20", L' ');
  if (braces) {
    DecodeOne(key, L"%7B", L'{');
    DecodeOne(key, L"%7D", L'}');
  }
  return key;
}

KeyPathProblem ParseRegistryKeyPath(const std::wstring& key, RegistryKeyPath& out) {
  struct RootPattern {
    xp::wsregex pattern;
    HKEY root;
  };
  static const RootPattern roots[] = {
      {xp::wsregex::compile(L"^HKEY_LOCAL_MACHINE/(?P<Subkey>.*)/(?P<Valname>.*)"),
       HKEY_LOCAL_MACHINE},
      {xp::wsregex::compile(L"^HKEY_CURRENT_USER/(?P<Subkey>.*)/(?P<Valname>.*)"),
       HKEY_CURRENT_USER},
      {xp::wsregex::compile(L"^HKEY_CLASSES_ROOT/(?P<Subkey>.*)/(?P<Valname>.*)"),
       HKEY_CLASSES_ROOT},
      {xp::wsregex::compile(L"^HKEY_USERS/(?P<Subkey>.*)/(?P<Valname>.*)"), HKEY_USERS},
  };
  for (const auto& r : roots) {
    xp::wsmatch what;
    if (!xp::regex_search(key, what, r.pattern)) continue;
    out.root = r.root;
    out.subkey = what[L"Subkey"].str();
    out.valueName = what[L"Valname"].str();
    if (out.subkey.empty()) return KeyPathProblem::kNoSubkey;
    for (auto& c : out.subkey)
      if (c == L'/') c = L'\\';
    return KeyPathProblem::kNone;
  }
  return KeyPathProblem::kRootNotUnderstood;
}

const wchar_t* DecodeRegistryKeyPath(std::wstring& key, bool braces, RegistryKeyPath& out) {
  key = DecodeKeyEscapes(std::move(key), braces);
  switch (ParseRegistryKeyPath(key, out)) {
    case KeyPathProblem::kRootNotUnderstood: return L"root of key not understood";
    case KeyPathProblem::kNoSubkey: return L"no subkey in uri";
    case KeyPathProblem::kNone: break;
  }
  return nullptr;
}

void ReportRegistryStoreProblem(LONG rc) {
  if (rc == ERROR_BADDB) std::fprintf(stderr, "lumenwin: %s\n", LastRegistryError().c_str());
}

RequestResponse RegistryFailure(const wchar_t* call, LONG rc) {
  ReportRegistryStoreProblem(rc);
  return ErrorResponse(500, call, rc);
}

}  // namespace lumen::win
