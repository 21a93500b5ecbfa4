#include "common/webview/bridge_scheme_url.h"

#include <glib.h>

namespace lumen::webview {

namespace {

constexpr char kPlainPrefix[] = "lumen-bridge://request/";
constexpr char kBodyPrefix[] = "lumen-bridge://body/";

}  // namespace

std::string ToBridgeSchemeUrl(const std::string& original, bool bodyVouched) {
  // Nothing reserved is left unescaped: the original must come back byte for byte, query,
  // fragment-like "#" and "%" sequences included.
  char* escaped = g_uri_escape_string(original.c_str(), nullptr, FALSE);
  std::string url = std::string(bodyVouched ? kBodyPrefix : kPlainPrefix) + escaped;
  g_free(escaped);
  return url;
}

std::optional<BridgeSchemeTarget> ParseBridgeSchemeUrl(const std::string& schemeUrl) {
  BridgeSchemeTarget target;
  std::size_t prefix = 0;
  if (schemeUrl.rfind(kPlainPrefix, 0) == 0) {
    prefix = sizeof kPlainPrefix - 1;
  } else if (schemeUrl.rfind(kBodyPrefix, 0) == 0) {
    prefix = sizeof kBodyPrefix - 1;
    target.bodyVouched = true;
  } else {
    return std::nullopt;
  }
  char* original = g_uri_unescape_string(schemeUrl.c_str() + prefix, nullptr);
  if (original == nullptr) return std::nullopt;
  target.original = original;
  g_free(original);
  return target;
}

}  // namespace lumen::webview
