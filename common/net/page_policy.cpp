#include "common/net/page_policy.h"

#include <cstdlib>

#include "common/net/forwarder.h"
#include "common/os/loopback_address.h"

namespace lumen::net {

namespace {

const char* const kDefaultMakerDomains[] = {"zemba.com", "zembacam.com", "zemba-software.com"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool StartsWithNoCase(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && EqualsNoCase(text.substr(0, head.size()), head);
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsAddressChar(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  return os::IsLoopbackAddress(host);
}

}  // namespace

std::vector<std::string> MakerDomains() {
  std::vector<std::string> domains;
  const char* setting = std::getenv("LUMEN_MAKER_DOMAINS");
  if (setting == nullptr || *setting == '\0') {
    for (const char* domain : kDefaultMakerDomains) domains.emplace_back(domain);
    return domains;
  }
  std::string current;
  for (char c : std::string(setting) + ",") {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      if (!current.empty()) domains.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return domains;
}

PagePolicy::PagePolicy() : PagePolicy(MakerDomains(), {}) {}

PagePolicy::PagePolicy(std::vector<std::string> makerDomains, std::vector<std::string> extraHosts) {
  for (auto& d : makerDomains) makerDomains_.push_back(Lower(d));
  for (auto& h : extraHosts) AllowHost(std::move(h));
}

void PagePolicy::AllowHost(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  extraHosts_.push_back(Lower(host));
}

bool PagePolicy::AllowsHost(std::string_view rawHost) const {
  std::string host = Lower(rawHost);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A trailing dot names the same host.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (IsLoopback(host)) return true;
  for (const auto& extra : extraHosts_)
    if (host == extra) return true;
  for (const auto& domain : makerDomains_)
    if (EndsWith(host, "." + domain)) return true;
  return false;
}

std::optional<WebOrigin> ParseWebOrigin(std::string_view text) {
  WebOrigin origin;
  std::string_view rest;
  if (StartsWithNoCase(text, "http://")) {
    origin.scheme = "http";
    origin.port = 80;
    rest = text.substr(7);
  } else if (StartsWithNoCase(text, "https://")) {
    origin.scheme = "https";
    origin.port = 443;
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  // The host: a bracketed IPv6 literal or a name of ASCII letters, digits, dots and dashes (a
  // browser sends a name of any other script in its ASCII form). Nothing of a path, a query,
  // user information or a second origin may follow it.
  std::size_t end = 0;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1))
      if (!IsAddressChar(c)) return std::nullopt;
    end = close + 1;
  } else {
    while (end < rest.size() && IsNameChar(rest[end])) ++end;
    if (end == 0) return std::nullopt;
  }
  origin.host = Lower(rest.substr(0, end));
  std::string_view port = rest.substr(end);
  if (port.empty()) return origin;
  if (port.front() != ':' || port.size() < 2 || port.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  origin.port = value;
  return origin;
}

std::optional<WebOrigin> OriginOfUrl(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  return ParseWebOrigin(url.substr(0, end));
}

bool PagePolicy::AllowOrigin(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::optional<WebOrigin> origin = ParseWebOrigin(text);
  if (!origin) return false;
  namedOrigins_.push_back(*origin);
  std::string host = origin->host;
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  extraHosts_.push_back(host);
  return true;
}

bool PagePolicy::Admits(const WebOrigin& origin) const {
  static const WebOrigin own = *ParseWebOrigin(kOwnOrigin);
  if (origin == own) return true;
  for (const auto& named : namedOrigins_)
    if (origin == named) return true;
  // The maker's hosts, by name alone: whatever the scheme and port, the maker serves them.
  std::string_view host = origin.host;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  for (const auto& domain : makerDomains_)
    if (host.size() > domain.size() + 1 && EndsWith(host, domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  return false;
}

bool PagePolicy::AllowsOrigin(std::string_view text) const {
  if (text == "null") return filePages_;
  std::optional<WebOrigin> origin = ParseWebOrigin(text);
  return origin && Admits(*origin);
}

bool PagePolicy::AllowsReferer(std::string_view referer) const {
  if (StartsWithNoCase(referer, "file:")) return filePages_;
  std::optional<WebOrigin> origin = OriginOfUrl(referer);
  return origin && Admits(*origin);
}

bool PagePolicy::AdmitsBridgeRequest(std::string_view url, const Headers& headers) const {
  const std::string* origin = nullptr;
  const std::string* referer = nullptr;
  const std::string* site = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string** slot = EqualsNoCase(name, "Origin")           ? &origin
                               : EqualsNoCase(name, "Referer")        ? &referer
                               : EqualsNoCase(name, "Sec-Fetch-Site") ? &site
                                                                      : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return false;  // given twice: which one would the browser have meant?
    *slot = &value;
  }
  // The Origin names the page that asks (after a redirect through another site, "null").
  if (origin != nullptr) return AllowsOrigin(*origin);
  // Without it (a plain GET, a navigation) the Referer names the page, when its policy lets it.
  if (referer != nullptr) return AllowsReferer(*referer);
  // Neither: the browser still says how the page that asks relates to the URL. "none" is the
  // user's own doing (an address typed, a bookmark); "same-origin" a page of the URL's origin,
  // which must then be admitted itself (the bridge answers on any host). Any other value is a
  // page that hid itself.
  if (site != nullptr) {
    if (*site == "none") return true;
    if (*site != "same-origin") return false;
    std::optional<WebOrigin> own = OriginOfUrl(url);
    return own && Admits(*own);
  }
  // Nothing at all: no browser's page, but a client holding the secret (curl, a script).
  return true;
}

}  // namespace lumen::net
