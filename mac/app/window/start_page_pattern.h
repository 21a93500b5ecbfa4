#pragma once
// The start page override, shared by the window (navigations) and its web-process extension
// (every other request): which URLs the configured "StartPageUrl" replaces.
#include <optional>
#include <string>
#include <string_view>

namespace lumen::mac {

// The user default that names the override, and the pattern a replaced URL matches as a whole.
inline constexpr char kStartPageOverrideKey[] = "StartPageUrl";
inline constexpr char kStartPageUrlRegex[] = ".*/StartPage.html.*";

// Whether the whole of `url` matches kStartPageUrlRegex: "/StartPage", any one character (the
// dot is a wildcard, so "/StartPageXhtml" matches too), then "html". As with a regular expression
// without its dot-matches-all option, no part of the URL may be a line break.
bool MatchesStartPagePattern(std::string_view url);

// A request is replaced by the override when one is configured, the request is not for the
// override itself, and the request's URL matches the pattern.
bool QualifiesForOverride(std::string_view url, const std::optional<std::string>& overrideUrl);

}  // namespace lumen::mac
