#pragma once
// Which navigations the window allows, in every frame: the bootstrap page (exactly, or in other
// letter case), URLs without a domain, and domains that end in "." followed by one of the maker's
// domains in any letter case. Everything else is cancelled silently.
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
  std::wstring bootstrapUrl_;   // canonical
  RoutePattern domains_;        // searched in the domain, compiled once
};

}  // namespace lumen::win
