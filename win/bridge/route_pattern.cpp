#include "win/bridge/route_pattern.h"

#include <re2/re2.h>

#include <cstdint>
#include <vector>

namespace lumen::win {

std::wstring MatchResults::Named(const std::string& name) const {
  const auto it = named_.find(name);
  return it == named_.end() ? std::wstring{} : it->second;
}

RoutePattern::RoutePattern(const wchar_t* pattern) {
  std::string narrow;
  for (const wchar_t* p = pattern; *p != L'\0'; ++p) {
    if (static_cast<std::uint32_t>(*p) > 0x7f) return;  // not a pattern of ours: leave it matching nothing
    narrow += static_cast<char>(*p);
  }
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(narrow, options);
  if (re->ok()) re_ = std::move(re);
}

bool RoutePattern::valid() const { return re_ != nullptr; }

bool RoutePattern::FullMatch(const std::wstring& url, MatchResults* what) const {
  return url.size() <= kMaxRouteUrlLength && Match(url, true, what);
}

bool RoutePattern::Search(const std::wstring& text, MatchResults* what) const {
  return Match(text, false, what);
}

bool RoutePattern::Match(const std::wstring& url, bool whole, MatchResults* what) const {
  if (!re_) return false;
  // One byte per character, so that a capture's offset in the bytes is its offset in the URL.
  // The patterns spell only ASCII, so any other character can stand as one byte no literal of
  // theirs equals, and `.` takes it as it takes any character.
  std::string bytes(url.size(), '\x80');
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (static_cast<std::uint32_t>(url[i]) <= 0x7f) bytes[i] = static_cast<char>(url[i]);
  }
  const int groups = re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> parts(static_cast<std::size_t>(groups) + 1);
  if (!re_->Match(bytes, 0, bytes.size(), whole ? RE2::ANCHOR_BOTH : RE2::UNANCHORED, parts.data(), groups + 1)) return false;
  if (what != nullptr) {
    what->named_.clear();
    for (const auto& [name, index] : re_->NamedCapturingGroups()) {
      const re2::StringPiece& part = parts[static_cast<std::size_t>(index)];
      if (part.data() == nullptr) continue;
      what->named_[name] = url.substr(static_cast<std::size_t>(part.data() - bytes.data()), part.size());
    }
  }
  return true;
}

}  // namespace lumen::win
