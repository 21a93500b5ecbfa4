#pragma once
// How a bridge request travels from the web process to the host: the extension rewrites the
// page's URL into this custom scheme, the host's scheme handler reads the original back.
#include <optional>
#include <string>

namespace lumen::webview {

// Registered by the host for every window; WebKit lower-cases scheme names, so keep it lower.
inline constexpr char kBridgeScheme[] = "lumen-bridge";

// "lumen-bridge://request/" followed by the original URL, percent-encoded whole. With a
// `bodyKey` (the host's secret for this run, which the extension alone is given),
// "lumen-bridge://body/KEY:TOKEN/" instead: the extension has handed the host plain bytes for
// this request under `bodyToken` (kBodyMessage). The host never reads the body
// the engine carries (one that refers to a Blob crashes the program, and nothing tells such a
// body apart); a page that names the scheme itself does not know the key.
std::string ToBridgeSchemeUrl(const std::string& original, const std::string& bodyKey = {},
                              const std::string& bodyToken = {});

struct BridgeSchemeTarget {
  std::string original;
  std::string bodyKey;    // empty for "lumen-bridge://request/"
  std::string bodyToken;  // the extension's name for the body's bytes
};
// The original URL, or nothing when `schemeUrl` was not made by ToBridgeSchemeUrl.
std::optional<BridgeSchemeTarget> ParseBridgeSchemeUrl(const std::string& schemeUrl);
inline std::optional<std::string> FromBridgeSchemeUrl(const std::string& schemeUrl) {
  std::optional<BridgeSchemeTarget> target = ParseBridgeSchemeUrl(schemeUrl);
  if (!target) return std::nullopt;
  return target->original;
}

// The marker a page's bridge script puts in a request's fragment when it sent the body as plain
// bytes: "#lumen-body=" and a one-time token that only the extension hands out. The fragment
// never reaches the network, and the extension takes it off before the request goes anywhere.
inline constexpr char kBodyMarker[] = "#lumen-body=";

// Messages between the host and the extension. To the extension: the configured start page
// changed (a string, empty for none). To the host: a request went to the network, or to the
// start page's target, without reaching the host's scheme (its URL as the page wrote it).
inline constexpr char kStartPageMessage[] = "lumen-start-page";
inline constexpr char kPassedMessage[] = "lumen-passed";
// To the host, just before the request that names it: a body, "(sts)" its token, size and
// Content-Type, with the sealed file holding the bytes as its one descriptor (none for a body
// past the one-body cap, whose size alone tells the host to refuse it).
inline constexpr char kBodyMessage[] = "lumen-body";

}  // namespace lumen::webview
