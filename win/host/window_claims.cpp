#include "win/host/window_claims.h"

#include <glib.h>

#include "common/text/utf.h"
#include "win/bridge/route_table.h"
#include "win/handlers/start_page_request.h"
#include "win/host/bridge_routes.h"

namespace lumen::win {

WindowRoute RouteForWindow(const std::string& url) {
  // https is never looked into, as on the platform, where only "http" is intercepted.
  if (g_ascii_strncasecmp(url.c_str(), "http:", 5) != 0) return WindowRoute::kNone;
  static const RouteTable routes(BridgeRoutes());  // patterns only are used here; no handler runs
  const std::wstring wide = text::Utf8ToWide(url);
  const Route* route = routes.Find(wide);
  if (route == nullptr) return routes.TooLong(wide) ? WindowRoute::kHandler : WindowRoute::kNone;
  return route->pattern == &StartPageRequest::Pattern() ? WindowRoute::kStartPage : WindowRoute::kHandler;
}

}  // namespace lumen::win
