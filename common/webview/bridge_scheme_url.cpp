/*
 * Turns a page's address into one of the two bridge-scheme forms and back again. The original is
 * percent-escaped whole after the prefix, so parsing needs only to strip the prefix and unescape
 * the rest.
 */
#include "common/webview/bridge_scheme_url.h"

#include <glib.h>

namespace lumen::webview {

namespace {

constexpr char kPlainPrefix[] = "lumen-bridge://request/";
constexpr char kBodyPrefix[] = "lumen-bridge://body/";

}  // namespace

std::string ToBridgeSchemeUrl(const std::string& original, const std::string& bodyKey,
                              const std::string& bodyToken) {
  // Nothing reserved is left unescaped: the original must come back byte for byte, query,
  // fragment-like "#" and "%" sequences included.
  char* escaped = g_uri_escape_string(original.c_str(), nullptr, FALSE);
  // With an empty bodyKey the plain form is used and bodyToken is ignored.
  std::string url =
      bodyKey.empty() ? std::string(kPlainPrefix) : kBodyPrefix + bodyKey + ":" + bodyToken + "/";
  url += escaped;
  g_free(escaped);
  return url;
}

std::optional<BridgeSchemeTarget> ParseBridgeSchemeUrl(const std::string& schemeUrl) {
  BridgeSchemeTarget target;
  std::size_t rest = 0;
  if (schemeUrl.rfind(kPlainPrefix, 0) == 0) {
    // sizeof counts the terminating NUL, hence the minus one.
    rest = sizeof kPlainPrefix - 1;
  } else if (schemeUrl.rfind(kBodyPrefix, 0) == 0) {
    const std::size_t key = sizeof kBodyPrefix - 1;
    const std::size_t slash = schemeUrl.find('/', key);
    // A missing slash or an empty key segment is rejected.
    if (slash == std::string::npos || slash == key) return std::nullopt;
    const std::string named = schemeUrl.substr(key, slash - key);
    const std::size_t colon = named.find(':');
    // For "body/K:T/x" this gives key "K", token "T" and original "x"; without a colon the whole
    // segment is the key and the token stays empty.
    target.bodyKey = named.substr(0, colon);
    if (colon != std::string::npos) target.bodyToken = named.substr(colon + 1);
    rest = slash + 1;
  } else {
    return std::nullopt;
  }
  char* original = g_uri_unescape_string(schemeUrl.c_str() + rest, nullptr);
  // GLib returns null for a malformed escape, which is rejected like a foreign prefix.
  if (original == nullptr) return std::nullopt;
  target.original = original;
  g_free(original);
  return target;
}

}  // namespace lumen::webview
