#include "win/host/window_claims.h"

#include <glib.h>

#include "common/text/utf.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"

namespace lumen::win {

bool ClaimsForWindow(const std::string& url) {
  // https is never looked into, as on the platform, where only "http" is intercepted.
  if (g_ascii_strncasecmp(url.c_str(), "http:", 5) != 0) return false;
  static const RouteTable routes(BridgeRoutes());  // patterns only are used here; no handler runs
  return routes.Matches(text::Utf8ToWide(url));
}

}  // namespace lumen::win
