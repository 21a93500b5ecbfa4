// The web-process half of the window's bridge transport. WebKit loads this library into each
// web process; for every request a page sends, a URL that the flavour claims is rewritten to
// the host's custom scheme, where the host answers it in-process. Everything else goes to the
// network untouched. No handler runs here: the web process only decides where a request goes.
#include <webkit/webkit-web-process-extension.h>

#include <string>

#include "common/webview/bridge_scheme_url.h"
#include "common/webview/web_extension_claims.h"

namespace {

gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr) return FALSE;
  const std::string original = uri;
  bool claimed = false;
  try {
    claimed = lumen::webview::ExtensionClaims(original);
  } catch (...) {
    claimed = false;  // a claim test that fails leaves the request to the network
  }
  if (claimed) {
    webkit_uri_request_set_uri(request, lumen::webview::ToBridgeSchemeUrl(original).c_str());
  }
  return FALSE;  // never cancel: a rewritten request is answered by the host
}

void OnPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant*) {
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
