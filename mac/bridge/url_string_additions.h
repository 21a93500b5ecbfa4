#pragma once
// The string and URL operations the handlers and the window share: reading a handler's one
// parameter, making identifiers, comparing URLs.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::mac {

// Percent escapes decoded as UTF-8. Nothing when an escape is malformed or the bytes are not
// UTF-8. "+" stays "+".
std::optional<std::string> ReplacingPercentEscapes(std::string_view text);

// The text after the first case-insensitive occurrence of `marker` and one separator character
// (whatever it is), percent-decoded. Nothing when the marker is absent, when nothing follows the
// separator, or when the rest does not decode.
std::optional<std::string> UrlDecodedSubstringFollowingString(std::string_view receiver,
                                                              std::string_view marker);

// The pieces of `text` between occurrences of `separator`, empty ones included: "a,,b" gives
// "a", "", "b" and "" gives one empty piece.
std::vector<std::string> ComponentsSeparatedBy(const std::string& text, char separator);

// A fresh random UUID, 36 characters, upper-case hexadecimal in 8-4-4-4-12 groups.
std::string StringWithUUID();

// True when the absolute URLs are equal, or when both are file URLs with the same path.
bool IsEqualToURL(const std::string& receiver, const std::optional<std::string>& other);

}  // namespace lumen::mac
