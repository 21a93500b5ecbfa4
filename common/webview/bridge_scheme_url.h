#pragma once
// How a bridge request travels from the web process to the host: the extension rewrites the
// page's URL into this custom scheme, the host's scheme handler reads the original back.
#include <optional>
#include <string>

namespace lumen::webview {

// Registered by the host for every window; WebKit lower-cases scheme names, so keep it lower.
inline constexpr char kBridgeScheme[] = "lumen-bridge";

// "lumen-bridge://request/" followed by the original URL, percent-encoded whole.
std::string ToBridgeSchemeUrl(const std::string& original);
// The original URL, or nothing when `schemeUrl` was not made by ToBridgeSchemeUrl.
std::optional<std::string> FromBridgeSchemeUrl(const std::string& schemeUrl);

}  // namespace lumen::webview
