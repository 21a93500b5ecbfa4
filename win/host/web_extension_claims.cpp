// lumenwin's routing inside the web process. The start-page route answers from the machine-wide
// start page alone, so the extension can tell its answer in advance: a redirect when one is
// configured, else nothing, and the engine then loads the page from its own address.
#include "common/webview/web_extension_claims.h"

#include "win/host/window_claims.h"

namespace lumen::webview {

ExtensionRoute RouteInExtension(const std::string& url, const std::string& startPage) {
  switch (lumen::win::RouteForWindow(url)) {
    case lumen::win::WindowRoute::kNone:
      return {};
    case lumen::win::WindowRoute::kStartPage:
      if (startPage.empty()) return {};
      return {ExtensionRoute::Way::kRedirect, startPage};
    case lumen::win::WindowRoute::kHandler:
      break;
  }
  return {ExtensionRoute::Way::kBridge, {}};
}

}  // namespace lumen::webview
