#pragma once
// A route's URL pattern and the named captures of one match. Matching runs in time linear in
// the URL (no backtracking), so that no URL, however it is shaped, holds the bridge thread; the
// captures are the leftmost-first ones a backtracking engine would give for these patterns.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace lumen::win {

// The longest URL the platform's browser hands over; a longer one matches no route.
inline constexpr std::size_t kMaxRouteUrlLength = 2083;

class MatchResults {
 public:
  // The text of a named capture; a name the pattern does not define, or a group that took no
  // part in the match, reads as empty.
  std::wstring Named(const std::string& name) const;

 private:
  friend class RoutePattern;
  std::map<std::string, std::wstring> named_;
};

class RoutePattern {
 public:
  // Matches nothing.
  RoutePattern() = default;
  // `(?P<Name>...)` groups; `.` also matches a line break. Patterns are ASCII.
  explicit RoutePattern(const wchar_t* pattern);

  // Whether the pattern compiled; one that did not matches nothing.
  bool valid() const;
  // Whether `url` matches the pattern in full; fills `what` (if given) on success.
  bool FullMatch(const std::wstring& url, MatchResults* what = nullptr) const;
  // The same test without the bound on the URL's length: whether a route would take `url` if
  // the platform handed it over.
  bool FullMatchAnyLength(const std::wstring& url) const { return Match(url, true, nullptr); }
  // Whether some part of `text` (of any length) matches, the leftmost match winning; fills
  // `what` (if given) on success.
  bool Search(const std::wstring& text, MatchResults* what = nullptr) const;

 private:
  bool Match(const std::wstring& text, bool whole, MatchResults* what) const;

  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace lumen::win
