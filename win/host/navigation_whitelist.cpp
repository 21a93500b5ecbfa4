#include "win/host/navigation_whitelist.h"

#include <cstdlib>
#include <cwctype>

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
    : bootstrapUrl_(std::move(bootstrapUrl)) {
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

bool NavigationWhitelist::Allows(const std::wstring& url) const {
  const std::wstring canonical = CanonicalUrl(url);
  if (!canonical.empty() && EqualsIgnoringCase(canonical, bootstrapUrl_)) return true;
  // The domain is taken from the URL exactly as the engine will load it, never from the decoded
  // form above: decoding first let "%2F@", "%23@", "%3F@" and "%00" move or hide the real host.
  std::wstring domain;
  const HRESULT hr = CoInternetParseUrl(url, PARSE_DOMAIN, 0, domain, 0xFFFFFFFFu);
  if (hr == E_FAIL) return true;  // a URL without a domain: a local file, about:, data:, blob:
  if (FAILED(hr)) return false;   // one the engine would read otherwise, or not at all
  if (!domains_.valid()) return false;
  return domains_.Search(domain);
}

}  // namespace lumen::win
