#include "mac/app/window/window_whitelist.h"

#include <utility>

#include "common/net/page_address.h"
#include "mac/bridge/url_string_additions.h"

namespace lumen::mac {

std::optional<std::string> HostOfUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  // A backslash ends the authority as "/" does: the engine reads it so in web addresses.
  std::size_t end = url.find_first_of("/\\?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  if (const std::size_t colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
  return authority;
}

WindowWhitelist::WindowWhitelist(std::string bootstrapUrl, const std::vector<std::string>& makerDomains)
    : bootstrapUrl_(std::move(bootstrapUrl)) {
  for (const std::string& domain : makerDomains) suffixes_.push_back("." + domain);
}

namespace {

bool IsWebAddress(const std::string& url) {
  const std::string scheme = lumen::net::SchemeOfAddress(url);
  return scheme == "http" || scheme == "https";
}

// Letters, digits, "-", "_" and dots: a name the engine reads as written. Anything else (an
// escape, a blank, text outside ASCII, a line break) the engine would read otherwise, so it is
// no maker's host.
bool PlainHostName(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

bool WindowWhitelist::IsMakerHost(const std::string& url) const {
  // A site is a web address: a local file named under a maker's host is still a local file.
  if (!IsWebAddress(url)) return false;
  const std::optional<std::string> host = HostOfUrl(url);
  if (!host || !PlainHostName(*host)) return false;
  for (const std::string& suffix : suffixes_) {
    if (host->size() >= suffix.size() && host->compare(host->size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

bool WindowWhitelist::IsBootstrap(const std::string& url) const {
  // The path alone decides between two file URLs; a host in one would load the same path under a
  // name that looks like a site, so none is taken.
  if (lumen::net::SchemeOfAddress(url) == "file" && !lumen::net::FileAddressPath(url)) return false;
  return IsEqualToURL(url, bootstrapUrl_);
}

bool WindowWhitelist::Allows(const std::string& url, const std::optional<std::string>& startUrl) const {
  // view-source: shows another address, and a blob belongs to the origin that made it.
  const lumen::net::JudgedAddress judged = lumen::net::AddressToJudge(url);
  using Kind = lumen::net::JudgedAddress::Kind;
  if (judged.kind == Kind::kRefused) return false;
  // Memory made by a document without a web origin: the only file the window shows is the
  // bootstrap page, and the other such documents are frames of pages the window shows.
  if (judged.kind == Kind::kLocalOrigin) return true;
  const std::string& address = judged.address;
  return IsBootstrap(address) || (startUrl && address == *startUrl) || IsMakerHost(address);
}

bool WindowWhitelist::AllowsNavigation(const std::string& url, const std::optional<std::string>& startUrl) const {
  return Allows(url, startUrl);
}

bool WindowWhitelist::AllowsContent(const std::string& url) const { return Allows(url, std::nullopt); }

namespace {

// "scheme://authority" in lower case for a web address, or empty for any other.
std::string SiteOf(const std::string& url) {
  if (!IsWebAddress(url)) return {};
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string site = url.substr(0, end);
  for (char& c : site) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return site;
}

// "null", or the engine's name for the origin of local files: a document the navigation policy
// let in, which the top document answers for.
bool IsLocalOrigin(const std::string& origin) { return origin == "null" || origin == "file://"; }

bool Shown(const WindowWhitelist& whitelist, const std::string& address,
           const std::optional<std::string>& startUrl) {
  if (whitelist.AllowsNavigation(address, startUrl)) return true;
  // about:blank and the like: the empty document a window or frame holds before its page.
  if (address.rfind("about:", 0) == 0) return true;
  return startUrl && !SiteOf(*startUrl).empty() && SiteOf(address) == SiteOf(*startUrl);
}

}  // namespace

bool PageMayUseBridge(const WindowWhitelist& whitelist, const std::string& document,
                      const std::string& origin, const std::string& referer,
                      const std::optional<std::string>& startUrl) {
  if (document.empty() || !Shown(whitelist, document, startUrl)) return false;
  if (!origin.empty() && !IsLocalOrigin(origin) && !Shown(whitelist, origin + "/", startUrl)) return false;
  // A page can leave the Referer out but cannot make it name another document: when it is there
  // it must be a page the window shows, also behind "null".
  return referer.empty() || Shown(whitelist, referer, startUrl);
}

}  // namespace lumen::mac
