#include "mac/app/window/start_page_pattern.h"

namespace lumen::mac {

namespace {

// The characters a regular expression's dot does not match.
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

bool MatchesStartPagePattern(std::string_view url) {
  for (char c : url)
    if (IsLineBreak(c)) return false;
  constexpr std::string_view kHead = "/StartPage", kTail = "html";
  for (std::size_t at = url.find(kHead); at != std::string_view::npos; at = url.find(kHead, at + 1)) {
    const std::size_t tail = at + kHead.size() + 1;  // one character of any kind in between
    if (tail + kTail.size() <= url.size() && url.substr(tail, kTail.size()) == kTail) return true;
  }
  return false;
}

bool QualifiesForOverride(std::string_view url, const std::optional<std::string>& overrideUrl) {
  return overrideUrl && url != *overrideUrl && MatchesStartPagePattern(url);
}

}  // namespace lumen::mac
