#pragma once
// Which navigations the window allows, in every frame: the bootstrap page (exactly, or in other
// letter case), the files of its folder and below it (links followed: a link that leads out of
// the folder leads to a foreign file), URLs without a domain (about:, data:), and domains that
// end in "." followed by one of the maker's domains in any letter case. view-source: is judged
// by the address it shows, blob: by the origin that made it. Everything else is cancelled
// silently: other local files, a file: URL naming a host, foreign sites.
#include <string>
#include <vector>

#include "win/bridge/request_response.h"

namespace lumen::win {

// The maker's three domains, unless LUMEN_MAKER_DOMAINS names others (comma- or blank-separated;
// tests add a loopback domain of their own this way).
std::vector<std::wstring> MakerDomains();

// The URL parser's canonical form (with unescaping), as the filter compares URLs; empty when the
// URL cannot be canonicalised.
std::wstring CanonicalUrl(const std::wstring& url);

class NavigationWhitelist {
 public:
  NavigationWhitelist(std::wstring bootstrapUrl, const std::vector<std::wstring>& domains);

  // `url` as the engine gives it.
  bool Allows(const std::wstring& url) const;
  // Whether `url` is the bootstrap page, exactly or in other letter case.
  bool IsBootstrap(const std::wstring& url) const;

 private:
  bool IsOwnFile(const std::string& url) const;

  std::wstring bootstrapUrl_;   // canonical
  std::string folder_;          // the bootstrap page's folder, links resolved; empty: none
  RoutePattern domains_;        // searched in the domain, compiled once
};

}  // namespace lumen::win
