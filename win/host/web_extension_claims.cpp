// lumenwin's claim test inside the web process.
#include "common/webview/web_extension_claims.h"

#include "win/host/window_claims.h"

namespace lumen::webview {

bool ExtensionClaims(const std::string& url) { return lumen::win::ClaimsForWindow(url); }

}  // namespace lumen::webview
