#pragma once
// Any URL holding "/StartPage", a character and "html": redirects to the configured start page.
#include <string>

#include "win/bridge/request_response.h"

namespace lumen::win {

// HKEY_LOCAL_MACHINE\SOFTWARE\Zemba\FLStartPage when it holds text, else empty.
std::wstring ConfiguredStartPage();

class StartPageRequest {
 public:
  static const RoutePattern& Pattern();
  static RequestResponse Process(const uri_request_t& url, const MatchResults& what);
};

}  // namespace lumen::win
