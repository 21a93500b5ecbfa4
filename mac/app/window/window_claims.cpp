#include "mac/app/window/window_claims.h"

#include <cctype>

namespace lumen::mac {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

bool ClaimsForWindow(std::string_view url) {
  if (!StartsWithNoCase(url, "http:") && !StartsWithNoCase(url, "https:")) return false;
  return url.find("/ferrolinksvc") != std::string_view::npos;
}

}  // namespace lumen::mac
