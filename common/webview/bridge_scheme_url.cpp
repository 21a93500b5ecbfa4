#include "common/webview/bridge_scheme_url.h"

#include <glib.h>

namespace lumen::webview {

namespace {

constexpr char kPrefix[] = "lumen-bridge://request/";

}  // namespace

std::string ToBridgeSchemeUrl(const std::string& original) {
  // Nothing reserved is left unescaped: the original must come back byte for byte, query,
  // fragment-like "#" and "%" sequences included.
  char* escaped = g_uri_escape_string(original.c_str(), nullptr, FALSE);
  std::string url = std::string(kPrefix) + escaped;
  g_free(escaped);
  return url;
}

std::optional<std::string> FromBridgeSchemeUrl(const std::string& schemeUrl) {
  const std::string prefix = kPrefix;
  if (schemeUrl.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  char* original = g_uri_unescape_string(schemeUrl.c_str() + prefix.size(), nullptr);
  if (original == nullptr) return std::nullopt;
  std::string result = original;
  g_free(original);
  return result;
}

}  // namespace lumen::webview
