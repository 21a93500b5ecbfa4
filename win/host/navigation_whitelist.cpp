#include "win/host/navigation_whitelist.h"

#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/net/page_address.h"
#include "common/net/page_policy.h"
#include "common/text/utf.h"
#include "win/bridge/route_table.h"
#include "win/sys/url_escape.h"

namespace lumen::win {

namespace {

// Everything but letters and digits is escaped, so a domain is always matched literally.
std::wstring EscapeForPattern(const std::wstring& text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    if (!std::iswalnum(c)) escaped += L'\\';
    escaped += c;
  }
  return escaped;
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// The file a local path leads to, every link followed; empty when it cannot be told.
std::string RealPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
  if (error) return {};
  return real.string();
}

// The folder of the bootstrap page, from its canonical (decoded) file URL.
std::string BootstrapFolder(const std::wstring& bootstrapUrl) {
  const std::string url = text::WideToUtf8(bootstrapUrl);
  const std::string scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return {};
  return RealPath(std::filesystem::path(url.substr(scheme.size())).parent_path().string());
}

}  // namespace

std::vector<std::wstring> MakerDomains() {
  // One list for the window's filter and the headless proxy's.
  std::vector<std::wstring> domains;
  for (const std::string& domain : net::MakerDomains()) domains.push_back(text::Utf8ToWide(domain));
  return domains;
}

std::wstring CanonicalUrl(const std::wstring& url) {
  std::wstring canonical;
  if (FAILED(CoInternetParseUrl(url, PARSE_CANONICALIZE, URL_UNESCAPE, canonical,
                                INTERNET_MAX_URL_LENGTH))) {
    return {};
  }
  return canonical;
}

NavigationWhitelist::NavigationWhitelist(std::wstring bootstrapUrl,
                                         const std::vector<std::wstring>& domains)
    : bootstrapUrl_(std::move(bootstrapUrl)), folder_(BootstrapFolder(bootstrapUrl_)) {
  // One inline case-insensitive alternative per domain: a dot, the name, the end of the text.
  std::wstring pattern;
  for (const std::wstring& domain : domains) {
    if (!pattern.empty()) pattern += L"|";
    pattern += L"(?i:\\." + EscapeForPattern(domain) + L"$)";
  }
  if (!pattern.empty()) domains_ = CompileRoutePattern(pattern.c_str());
}

bool NavigationWhitelist::IsBootstrap(const std::wstring& url) const {
  const std::wstring canonical = CanonicalUrl(url);
  return !canonical.empty() && EqualsIgnoringCase(canonical, bootstrapUrl_);
}

bool NavigationWhitelist::IsOwnFile(const std::string& url) const {
  const std::optional<std::string> path = net::FileAddressPath(url);
  if (!path || folder_.empty()) return false;
  const std::string real = RealPath(*path);
  if (real.empty()) return false;
  if (real == folder_) return true;
  const std::string inside = folder_.back() == '/' ? folder_ : folder_ + "/";
  return real.compare(0, inside.size(), inside) == 0;
}

bool NavigationWhitelist::Allows(const std::wstring& url) const {
  const std::string utf8 = text::WideToUtf8(url);
  const std::wstring canonical = CanonicalUrl(url);
  if (!canonical.empty() && EqualsIgnoringCase(canonical, bootstrapUrl_)) {
    // The decoded form ends at an escaped NUL and keeps dot segments, which the engine does not:
    // ".../Bootstrap.html%00/../../x" is no bootstrap page, so the engine's reading must agree.
    if (net::SchemeOfAddress(utf8) != "file") return true;
    const std::optional<std::string> path = net::FileAddressPath(utf8);
    if (path && EqualsIgnoringCase(text::Utf8ToWide("file://" + *path), bootstrapUrl_)) return true;
  }
  const net::JudgedAddress judged = net::AddressToJudge(utf8);
  if (judged.kind == net::JudgedAddress::Kind::kRefused) return false;
  // Memory of a document without a web origin: every such document here is one this filter let
  // in (the program's own files, as below, and frames of allowed pages).
  if (judged.kind == net::JudgedAddress::Kind::kLocalOrigin) return true;
  const std::wstring address = judged.address == utf8 ? url : text::Utf8ToWide(judged.address);
  // Among local files only the program's own: a page could otherwise open a file it had
  // downloaded (into the temporary folder, say) in a frame, whose document would share the
  // bootstrap page's standing.
  if (net::SchemeOfAddress(judged.address) == "file") return IsOwnFile(judged.address);
  // The domain is taken from the URL exactly as the engine will load it, never from the decoded
  // form above: decoding first let "%2F@", "%23@", "%3F@" and "%00" move or hide the real host.
  std::wstring domain;
  const HRESULT hr = CoInternetParseUrl(address, PARSE_DOMAIN, 0, domain, 0xFFFFFFFFu);
  if (hr == E_FAIL) return true;  // a URL without a domain: about:, data:
  if (FAILED(hr)) return false;   // one the engine would read otherwise, or not at all
  if (!domains_.valid()) return false;
  return domains_.Search(domain);
}

}  // namespace lumen::win
