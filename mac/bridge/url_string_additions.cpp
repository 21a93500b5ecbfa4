/*
 * Implements the shared string and URL helpers: a URL splitter that decodes nothing, strict
 * percent decoding that requires valid UTF-8, a parameter reader, splitting, UUID text and URL
 * comparison. The parameter reader and IsEqualToURL both decode through ReplacingPercentEscapes,
 * so one set of decoding rules governs them.
 */
#include "mac/bridge/url_string_additions.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>

#include "common/os/random.h"
#include "mac/bridge/url_request.h"

namespace lumen::mac {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Refuses stray continuation bytes and 5- or 6-byte lead bytes (the final else), truncated
// sequences, overlong forms, surrogates and values above 0x10FFFF.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const std::uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    // min_for is indexed by the continuation count: C0 80 decodes to 0, which is below 0x80, so
    // that overlong NUL is refused.
    if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Length in bytes of the UTF-8 character that starts at s[i].
std::size_t CharLength(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // An invalid lead byte counts as one byte, and the length is clipped to the bytes left, so the
  // result never runs past the end.
  std::size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 1;
  return std::min(n, s.size() - i);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

URLParts ParseURL(const std::string& url) {
  URLParts parts;
  std::string rest = url;
  // The fragment is cut before the query, so a '?' inside the fragment is not taken as the start
  // of a query.
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    parts.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::size_t colon = rest.find(':');
  std::size_t slash = rest.find('/');
  // A colon ends a scheme only when it comes before the first slash, so "/a:b" has no scheme.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    parts.scheme = rest.substr(0, colon);
    for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest.erase(0, colon + 1);
  }
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find('/', 2);
    parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  parts.path = rest;
  return parts;
}

std::optional<std::string> ReplacingPercentEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two characters after it; "%4" at the end of the text gives nothing for the whole
    // string.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Validation runs on the decoded bytes, so "%C3%A9" is accepted while a lone "%FF" gives
  // nothing.
  if (!IsValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> UrlDecodedSubstringFollowingString(std::string_view receiver,
                                                              std::string_view marker) {
  if (marker.empty() || marker.size() > receiver.size()) return std::nullopt;
  for (std::size_t at = 0; at + marker.size() <= receiver.size(); ++at) {
    if (!EqualsIgnoringCase(receiver.substr(at, marker.size()), marker)) continue;
    std::size_t separator = at + marker.size();
    // Only the first match is tried; if nothing follows it, later occurrences are not searched.
    if (separator >= receiver.size()) return std::nullopt;
    std::size_t start = separator + CharLength(receiver, separator);
    if (start >= receiver.size()) return std::nullopt;
    // Everything to the end of the receiver is decoded, later '&' parameters included. For marker
    // "id" in "?ID=a%20b", the '=' is skipped and "a b" is returned.
    return ReplacingPercentEscapes(receiver.substr(start));
  }
  return std::nullopt;
}

std::vector<std::string> ComponentsSeparatedBy(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    // A trailing separator adds a final empty piece: "a," gives "a" and "".
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string StringWithUUID() {
  std::uint8_t b[16];
  if (!os::FillRandom(b).ok()) {
    // The kernel's generator is always there on any supported system; a process that cannot
    // reach it still gets distinct identifiers.
    std::random_device rd;
    // Each random_device value is cut to its low byte.
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
  }
  // For example, byte 6 0xA7 becomes 0x47 (version nibble 4), and byte 8 0xFF becomes 0xBF (top
  // bits 10).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

bool IsEqualToURL(const std::string& receiver, const std::optional<std::string>& other) {
  if (!other) return false;
  if (receiver == *other) return true;
  URLParts a = ParseURL(receiver), b = ParseURL(*other);
  // Only file URLs get the looser comparison, and their authority, query and fragment are not
  // compared.
  if (a.scheme != "file" || b.scheme != "file") return false;
  auto pa = ReplacingPercentEscapes(a.path), pb = ReplacingPercentEscapes(b.path);
  if (!pa || !pb) return false;
  // A file URL's path has no trailing separator of its own.
  for (std::string* p : {&*pa, &*pb})
    while (p->size() > 1 && p->back() == '/') p->pop_back();
  return *pa == *pb;
}

}  // namespace lumen::mac
