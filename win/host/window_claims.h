#pragma once
// Which requests of the window's pages go to lumenwin's bridge: http URLs (the scheme the
// program intercepts) that some route matches in full. The web-process extension and the host's
// scheme handler ask the same question of the same route table.
#include <string>

namespace lumen::win {

enum class WindowRoute {
  kNone,       // no route: the request goes to the network
  kStartPage,  // the start-page route, whose answer depends only on the configured start page
  kHandler,    // any other route: a handler answers with a body (a URL too long for any route
               // that one would take otherwise: the bridge answers 414)
};

WindowRoute RouteForWindow(const std::string& url);
inline bool ClaimsForWindow(const std::string& url) { return RouteForWindow(url) != WindowRoute::kNone; }

}  // namespace lumen::win
