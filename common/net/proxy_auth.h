#pragma once
// The proxy's one credential: user "lumen" with a random per-process secret, presented as
// Basic Proxy-Authorization. Internal to lumen_net (and its tests).
#include <optional>
#include <string>
#include <string_view>

namespace lumen::net {

// 192 random bits from the kernel as 32 URL-safe characters (A-Z a-z 0-9 - _), so the secret
// can sit in a proxy URL's user information unescaped. nullopt when no randomness is available.
std::optional<std::string> MakeProxySecret();

std::string Base64Encode(std::string_view bytes);
// Standard alphabet, padding optional; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

// True when `headerValue` is "Basic base64(lumen:secret)" for exactly this secret. The
// comparison takes the same time wherever the first difference lies.
bool ProxyAuthorizationMatches(std::string_view headerValue, std::string_view secret);

}  // namespace lumen::net
