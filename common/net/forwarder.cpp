#include "common/net/forwarder.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace lumen::net {

namespace {

void AppendTokensImpl(const std::string& value, std::vector<std::string>& tokens) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = value.find(',', pos);
    std::string token =
        value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::size_t first = token.find_first_not_of(" \t");
    if (first != std::string::npos) {
      tokens.push_back(token.substr(first, token.find_last_not_of(" \t") - first + 1));
    }
    if (comma == std::string::npos) return;
    pos = comma + 1;
  }
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = std::stoi(std::string(port));
  return value > 0 && value <= 65535;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into `target`.
bool SplitAuthority(std::string_view authority, bool portRequired, HttpTarget& target) {
  if (authority.empty()) return false;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '@') {
      return false;
    }
  }
  if (port.empty()) {
    if (portRequired) return false;
    port = "80";
  } else if (!ValidPort(port)) {
    return false;
  }
  target.host = std::string(host);
  target.port = std::string(port);
  target.authority = std::string(authority);
  return true;
}

}  // namespace

void AppendConnectionTokens(const std::string& value, std::vector<std::string>& tokens) {
  AppendTokensImpl(value, tokens);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<HttpTarget> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualsNoCase(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information never goes to the origin in the Host header.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  HttpTarget target;
  if (!SplitAuthority(authority, false, target)) return std::nullopt;
  path = path.substr(0, path.find('#'));
  target.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  for (char c : target.path) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  return target;
}

std::optional<HttpTarget> ParseAuthority(std::string_view authority) {
  HttpTarget target;
  if (!SplitAuthority(authority, true, target)) return std::nullopt;
  return target;
}

RequestFraming ClassifyRequestFraming(const std::vector<std::string_view>& transferEncodings,
                                      bool hasContentLength, bool http10) {
  if (transferEncodings.empty()) return RequestFraming::kLength;
  if (hasContentLength || http10) return RequestFraming::kAmbiguous;
  std::size_t codings = 0;
  bool chunked = false;
  for (std::string_view value : transferEncodings) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const std::size_t first = element.find_first_not_of(" \t");
      // Empty elements do not count (RFC 9110 5.6.1.2): "chunked," is still "chunked" alone.
      if (first == std::string_view::npos) continue;
      element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
      ++codings;
      chunked = EqualsNoCase(element, "chunked");
    }
  }
  return codings == 1 && chunked ? RequestFraming::kChunked : RequestFraming::kUnknownCoding;
}

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
      "Proxy-Authenticate", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return EqualsNoCase(n, name); });
}

}  // namespace lumen::net
