#pragma once
// Which pages the Mac window shows: the bootstrap page, the configured start page and the
// maker's sites. Navigations and content (the response of a frame's load) are judged apart.
#include <optional>
#include <string>
#include <vector>

namespace lumen::mac {

// The host of an absolute URL as written (no case folding, no brackets taken off); nothing for
// a URL without an authority.
std::optional<std::string> HostOfUrl(const std::string& url);

class WindowWhitelist {
 public:
  // `makerDomains` are bare names ("zemba.com"); each passes only as a suffix after a dot.
  WindowWhitelist(std::string bootstrapUrl, const std::vector<std::string>& makerDomains);

  const std::string& bootstrapUrl() const { return bootstrapUrl_; }
  // The bootstrap page (a file URL with the same path and no host counts), the start page, or
  // an http or https host under one of the maker's domains (case-sensitive). view-source: is
  // judged by the address it shows; blob: by its origin (a web origin as a site, "null" or a file
  // origin as a document the window let in, any other refused).
  bool AllowsNavigation(const std::string& url, const std::optional<std::string>& startUrl) const;
  // The same without the start page.
  bool AllowsContent(const std::string& url) const;

 private:
  bool Allows(const std::string& url, const std::optional<std::string>& startUrl) const;
  bool IsBootstrap(const std::string& url) const;
  bool IsMakerHost(const std::string& url) const;

  std::string bootstrapUrl_;
  std::vector<std::string> suffixes_;  // ".zemba.com", ...
};

// Whether the page behind a bridge request may use the bridge: its window's top document must be
// one the window may show (the bootstrap page, a maker site, the configured start page's site, or
// an empty about: document), and so must the request's Origin when it names a web origin ("null"
// and "file://" are a local or sandboxed page) and its Referer whenever there is one. Empty strings stand for
// absent headers.
bool PageMayUseBridge(const WindowWhitelist& whitelist, const std::string& document,
                      const std::string& origin, const std::string& referer,
                      const std::optional<std::string>& startUrl);

}  // namespace lumen::mac
