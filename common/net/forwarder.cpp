#include "common/net/forwarder.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/net/socket_io.h"

namespace lumen::net {

namespace http = boost::beast::http;

namespace {

std::string ToStd(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// The comma-separated header names of a Connection header.
void AppendTokens(const std::string& value, std::vector<std::string>& tokens) {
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

// Streams the body the parser is about to read into the sink, 64 KiB at a time at most.
template <class Parser>
bool RelayBody(FdStream& origin, boost::beast::flat_buffer& buffer, Parser& parser,
               ResponseSink& sink) {
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    error_code ec;
    http::read_some(origin, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return false;
    std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0 && !sink.OnData(std::string_view(piece.data(), got))) return false;
  }
  return true;
}

}  // namespace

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

bool IsHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
      "Proxy-Authenticate", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return EqualsNoCase(n, name); });
}

ForwardResult Forwarder::Fetch(const BridgeRequest& request, ResponseSink& sink,
                               std::string& error) {
  std::optional<HttpTarget> target = ParseHttpUrl(request.url);
  if (!target) {
    error = "not an absolute http URL";
    return ForwardResult::kUnreachable;
  }

  // Headers the client marked as connection-specific go no further than this hop.
  std::vector<std::string> connectionTokens;
  for (const auto& [name, value] : request.headers) {
    if (EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Proxy-Connection")) {
      AppendTokens(value, connectionTokens);
    }
  }
  auto dropped = [&](const std::string& name) {
    if (IsHopByHop(name) || EqualsNoCase(name, "Host") || EqualsNoCase(name, "Content-Length") ||
        EqualsNoCase(name, "Expect")) {
      return true;
    }
    return std::any_of(connectionTokens.begin(), connectionTokens.end(),
                       [&](const std::string& t) { return EqualsNoCase(t, name); });
  };

  std::string head = request.method + " " + target->path + " HTTP/1.1\r\nHost: " +
                     target->authority + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (!dropped(name)) head += name + ": " + value + "\r\n";
  }
  bool bodyMethod = request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
  if (!request.body.empty() || bodyMethod) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  // One origin connection per request keeps the framing simple; the client's connection is
  // the one kept alive.
  head += "Connection: close\r\n\r\n";

  UniqueFd fd = ConnectTcp(target->host, target->port, stopFd_, connectTimeout_, error);
  if (!fd.valid()) return ForwardResult::kUnreachable;
  FdStream origin(fd.get(), stopFd_, idleTimeout_);
  error_code ec;
  if (!origin.WriteAll(head, ec) || !origin.WriteAll(request.body, ec)) {
    error = "cannot send the request to " + target->authority + ": " + ec.message();
    return ForwardResult::kUnreachable;
  }

  boost::beast::flat_buffer buffer;
  bool isHead = request.method == "HEAD";
  for (;;) {
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(64 * 1024);
    // Streamed, so no limit; (Beast 1.74 treats boost::none as a limit of zero.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (isHead) parser.skip(true);
    http::read_header(origin, buffer, parser, ec);
    if (ec) {
      error = "no valid answer from " + target->authority + ": " + ec.message();
      return ForwardResult::kUnreachable;
    }
    const auto& message = parser.get();
    int status = static_cast<int>(message.result_int());
    // Interim answers (100 Continue and the like) are the origin's business with this hop.
    if (status >= 100 && status < 200) {
      if (status == 101) {
        error = "the origin switched protocols";
        return ForwardResult::kUnreachable;
      }
      continue;
    }

    OriginHead out;
    out.status = status;
    out.reason = ToStd(message.reason());
    out.hasBody = !(isHead || status == 204 || status == 304);
    if (out.hasBody && !parser.chunked() && parser.content_length()) {
      out.length = *parser.content_length();
    }
    std::vector<std::string> originTokens;
    for (const auto& field : message) {
      if (EqualsNoCase(ToStd(field.name_string()), "Connection")) {
        AppendTokens(ToStd(field.value()), originTokens);
      }
    }
    for (const auto& field : message) {
      std::string name = ToStd(field.name_string());
      if (IsHopByHop(name)) continue;
      if (out.hasBody && EqualsNoCase(name, "Content-Length")) continue;
      if (std::any_of(originTokens.begin(), originTokens.end(),
                      [&](const std::string& t) { return EqualsNoCase(t, name); })) {
        continue;
      }
      out.headers.emplace_back(std::move(name), ToStd(field.value()));
    }
    if (!sink.OnHead(out)) return ForwardResult::kBroken;
    if (out.hasBody && !RelayBody(origin, buffer, parser, sink)) return ForwardResult::kBroken;
    return sink.OnEnd() ? ForwardResult::kDone : ForwardResult::kBroken;
  }
}

}  // namespace lumen::net
