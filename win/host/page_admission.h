#pragma once
// Which pages of the window may use the bridge: those the navigation filter lets in (the
// bootstrap page and its folder's files, the maker's domains) and the configured start page's
// site. The
// filter keeps other pages out of the window; this is the bridge's own check behind it, so that
// a page that got in all the same (a fault of the filter, a frame it did not see) still gets
// nothing but 403.
#include <string>

#include "win/host/navigation_whitelist.h"

namespace lumen::win {

struct BridgeRequester {
  std::string document;  // the window's top document, as the engine reports it
  std::string origin;    // the request's Origin header; empty when it has none
  std::string referer;   // the request's Referer header; empty when it has none
};

// `startPage` is FLStartPage as configured (empty when none). Every address that the request
// names must be allowed: the top document always, the Origin when it is a web origin, and the
// Referer whenever there is one. "null" (or "file://") is a local file or a frame the page made
// itself: the
// headers cannot tell which file, so the navigation filter is what keeps every file but the
// program's own out of every frame, and the top document answers for the rest.
bool PageMayUseBridge(const NavigationWhitelist& filter, const BridgeRequester& requester,
                      const std::wstring& startPage);

}  // namespace lumen::win
