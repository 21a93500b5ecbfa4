/*
 * Builds and checks the proxy's one Basic credential. MakeProxySecret turns kernel randomness into
 * a URL-safe secret. ProxyAuthorizationMatches parses a Proxy-Authorization value, decodes its
 * payload with Base64Decode and compares the result with "lumen:" plus the secret, taking the same
 * time wherever a difference lies.
 */
#include "common/net/proxy_auth.h"

#include <cstdint>

#include "common/os/random.h"

namespace lumen::net {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kUser = "lumen";

// Inverse of kBase64: gives a character's 6-bit value, or -1 for anything else, including '-', '_'
// and '='.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool EqualsConstantTime(std::string_view a, std::string_view b) {
  // Lengths are public (the secret's length is fixed); only the content must not leak.
  if (a.size() != b.size()) return false;
  // Every byte pair is visited even after a mismatch, so the time taken depends only on the
  // length.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::optional<std::string> MakeProxySecret() {
  std::uint8_t bytes[24];
  if (!os::FillRandom(bytes).ok()) return std::nullopt;
  std::string secret;
  // Each 3 random bytes become 4 characters of 6 bits, so 24 bytes give exactly 32 characters and
  // no padding.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) secret += kUrlSafe[(v >> shift) & 63];
  }
  return secret;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(v >> shift) & 63];
  }
  // Zero, one or two bytes are left over. For example, "ab" leaves 2 and encodes as "YWI=", while
  // one byte gives two characters and "==".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character holds only 6 bits, less than a byte. Two or three leftover characters
  // give one or two bytes, and their unused low bits are dropped.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool ProxyAuthorizationMatches(std::string_view headerValue, std::string_view secret) {
  if (secret.empty()) return false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view value = trim(headerValue);
  constexpr std::string_view kScheme = "basic";
  // The value must be longer than "basic" so that value[5] exists. The scheme matches
  // case-insensitively and must be followed by a space or tab.
  if (value.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  if (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t') return false;
  std::optional<std::string> decoded = Base64Decode(trim(value.substr(kScheme.size())));
  if (!decoded) return false;
  std::string expected;
  expected.reserve(kUser.size() + 1 + secret.size());
  expected.append(kUser).append(":").append(secret);
  return EqualsConstantTime(*decoded, expected);
}

}  // namespace lumen::net
