#include "mac/app/window/window_whitelist.h"

#include <utility>

#include "mac/bridge/url_string_additions.h"

namespace lumen::mac {

std::optional<std::string> HostOfUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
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

bool WindowWhitelist::IsMakerHost(const std::string& url) const {
  const std::optional<std::string> host = HostOfUrl(url);
  if (!host) return false;
  for (const std::string& suffix : suffixes_) {
    if (host->size() >= suffix.size() && host->compare(host->size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

bool WindowWhitelist::AllowsNavigation(const std::string& url, const std::optional<std::string>& startUrl) const {
  return IsEqualToURL(url, bootstrapUrl_) || (startUrl && url == *startUrl) || IsMakerHost(url);
}

bool WindowWhitelist::AllowsContent(const std::string& url) const {
  return IsEqualToURL(url, bootstrapUrl_) || IsMakerHost(url);
}

namespace {

// "scheme://authority" in lower case, or empty for an address without an authority.
std::string SiteOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string site = url.substr(0, end);
  for (char& c : site) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return site;
}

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
  if (!origin.empty() && origin != "null") return Shown(whitelist, origin + "/", startUrl);
  if (origin.empty() && !referer.empty()) return Shown(whitelist, referer, startUrl);
  return true;
}

}  // namespace lumen::mac
