#include "win/host/page_admission.h"

#include <glib.h>

#include "common/text/utf.h"

namespace lumen::win {

namespace {

// "scheme://host:port" with the scheme's own port made explicit, or empty when `url` has no
// host: two addresses with the same text here are the same site to the engine.
std::string OriginOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string origin;
  const char* host = g_uri_get_host(uri);
  if (host != nullptr && *host != '\0') {
    char* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    char* name = g_ascii_strdown(host, -1);
    int port = g_uri_get_port(uri);
    if (port < 0) port = g_strcmp0(scheme, "https") == 0 ? 443 : g_strcmp0(scheme, "http") == 0 ? 80 : 0;
    origin = std::string(scheme) + "://" + name + ":" + std::to_string(port);
    g_free(scheme);
    g_free(name);
  }
  g_uri_unref(uri);
  return origin;
}

bool Allowed(const NavigationWhitelist& filter, const std::string& address,
             const std::string& startOrigin) {
  if (filter.Allows(text::Utf8ToWide(address))) return true;
  return !startOrigin.empty() && OriginOf(address) == startOrigin;
}

}  // namespace

bool PageMayUseBridge(const NavigationWhitelist& filter, const BridgeRequester& requester,
                      const std::wstring& startPage) {
  const std::string startOrigin = startPage.empty() ? std::string() : OriginOf(text::WideToUtf8(startPage));
  if (requester.document.empty() || !Allowed(filter, requester.document, startOrigin)) return false;
  // "file://" is the engine's name for the origin of local files, as "null" is for some of them.
  if (!requester.origin.empty() && requester.origin != "null" && requester.origin != "file://") {
    // An origin has no path; the filter judges it as the address of the site's root.
    if (!Allowed(filter, requester.origin + "/", startOrigin)) return false;
  }
  // A page can leave the Referer out but cannot make it name another document: when it is
  // there, it names the requesting document (or its origin), which must be one the window shows,
  // also behind "null" (a local file's frame).
  if (!requester.referer.empty() && !Allowed(filter, requester.referer, startOrigin)) return false;
  return true;
}

}  // namespace lumen::win
