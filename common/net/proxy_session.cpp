/*
 * Serves one client connection of the loopback proxy as a loop of request/answer exchanges over a
 * Beast parser reading from an FdStream. Each request must carry the proxy credential. CONNECT
 * becomes a raw tunnel. Other requests go first to the Interceptor core, and are forwarded to the
 * origin through a Forwarder only when the core does not answer. The proxy writes its own answers,
 * including errors and CORS preflights, as raw HTTP/1.1 text. A request's boolean result decides
 * whether the connection is kept for the next one.
 */
#include "common/net/proxy_session.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <exception>
#include <optional>

#include "common/net/forwarder.h"
#include "common/net/proxy_auth.h"
#include "common/net/socket_io.h"

namespace lumen::net {

namespace http = boost::beast::http;

namespace {

std::string ToStd(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// Header text taken from elsewhere must not be able to start a header line or a response of
// its own.
std::string CleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A list of header names as a preflight asks for them; anything else is left out.
std::string CleanTokenList(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsTokenChar(c) || c == ',' || c == ' ') out += c;
  }
  return out;
}

std::string StatusLine(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + CleanText(reason) + "\r\n";
}

// A short plain-text answer made by the proxy itself.
std::string PlainAnswer(int status, std::string_view reason, std::string_view text, bool close,
                        std::string_view extraHeaders = {}) {
  std::string out = StatusLine(status, reason);
  out += extraHeaders;
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += text;
  return out;
}

// Any Beast HTTP error other than the two that mean the client closed the connection counts as
// malformed input worth a 400; socket errors and timeouts get no answer.
bool IsParseError(const error_code& ec) {
  static const auto& category = make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

std::string BridgeAnswerText(const BridgeAnswer& answer, bool headRequest, bool close) {
  // A status outside 100..999 becomes 500 (e.g. 0 → 500), so the status line always has three
  // digits.
  int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
  std::string out = StatusLine(status, answer.reason);
  bool hasAllowOrigin = false;
  for (const auto& [name, value] : answer.headers) {
    // Framing is this transport's job, whatever the core put there.
    if (!IsToken(name) || EqualsNoCase(name, "Content-Length") ||
        EqualsNoCase(name, "Transfer-Encoding") || EqualsNoCase(name, "Connection")) {
      continue;
    }
    if (EqualsNoCase(name, "Access-Control-Allow-Origin")) hasAllowOrigin = true;
    out += name + ": " + CleanText(value) + "\r\n";
  }
  // The wildcard origin is added only when the core asked for CORS and gave no origin of its own.
  if (answer.cors && !hasAllowOrigin) out += "Access-Control-Allow-Origin: *\r\n";
  // The length of the body is sent even for HEAD, where the body itself is left out.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest) out += answer.body;
  return out;
}

std::string PreflightText(const http::request<http::string_body>& request, bool close) {
  std::string methods = "GET, HEAD, POST, PUT, DELETE, OPTIONS";
  std::string asked = ToStd(request["Access-Control-Request-Method"]);
  // An asked method that is a valid token is appended unless its text already appears in the list.
  // For example, "PATCH" gives "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH".
  if (IsToken(asked) && methods.find(asked) == std::string::npos) methods += ", " + asked;
  std::string out = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n";
  out += "Access-Control-Allow-Methods: " + methods + "\r\n";
  auto headers = request.find("Access-Control-Request-Headers");
  if (headers != request.end()) {
    out += "Access-Control-Allow-Headers: " + CleanTokenList(ToStd(headers->value())) + "\r\n";
  }
  if (request.find("Access-Control-Request-Private-Network") != request.end()) {
    out += "Access-Control-Allow-Private-Network: true\r\n";
  }
  out += "Access-Control-Max-Age: 600\r\nContent-Length: 0\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Writes an origin's answer to the client: the origin's framing where the client can take it,
// chunked where the origin only closed its connection.
class ClientSink : public ResponseSink {
 public:
  ClientSink(FdStream& client, bool http11, bool keepAlive)
      : client_(client), http11_(http11), keepAlive_(keepAlive) {}

  // Chooses framing once, in this order: the origin's length, then chunked for HTTP/1.1 clients,
  // and otherwise ending the body by closing the connection.
  bool OnHead(const OriginHead& head) override {
    std::string out = StatusLine(head.status, head.reason);
    for (const auto& [name, value] : head.headers) {
      if (IsToken(name)) out += name + ": " + CleanText(value) + "\r\n";
    }
    if (head.hasBody) {
      if (head.length) {
        out += "Content-Length: " + std::to_string(*head.length) + "\r\n";
      } else if (http11_) {
        out += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
      } else {
        keepAlive_ = false;  // an HTTP/1.0 client learns the end from the close
      }
    }
    if (!keepAlive_) out += "Connection: close\r\n";
    out += "\r\n";
    return Write(out);
  }

  bool OnData(std::string_view bytes) override {
    if (!chunked_) return Write(bytes);
    char size[32];
    // A chunk's size is written in hex; 300 bytes start with "12c\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return Write(size) && Write(bytes) && Write("\r\n");
  }

  // The zero-size chunk ends a chunked body; nothing is needed otherwise.
  bool OnEnd() override { return !chunked_ || Write("0\r\n\r\n"); }

  bool keepAlive() const { return keepAlive_; }

 private:
  bool Write(std::string_view bytes) {
    error_code ec;
    return client_.WriteAll(bytes, ec);
  }

  FdStream& client_;
  bool http11_;
  bool keepAlive_;
  bool chunked_ = false;
};

class Session {
 public:
  Session(int fd, const SessionContext& context)
      : context_(context), client_(fd, context.stopFd, context.limits.idle) {}

  void Run() {
    while (ServeOne()) {
    }
  }

 private:
  // Serves one request; true when the connection stays open for the next.
  bool ServeOne() {
    http::request_parser<http::string_body> parser;
    // The deadline covers the whole head. It is cleared afterwards, so body reads are bounded only
    // by the idle time between reads.
    parser.header_limit(64 * 1024);
    parser.body_limit(context_.limits.maxRequestBody);
    error_code ec;
    client_.SetDeadline(Clock::now() + context_.limits.requestHead);
    http::read_header(client_, buffer_, parser, ec);
    client_.SetDeadline(std::nullopt);
    if (ec) {
      if (IsParseError(ec)) Send(PlainAnswer(400, "Bad Request", "Malformed request\n", true));
      return false;
    }

    const auto& head = parser.get();
    bool keepAlive = head.keep_alive();
    // After read_header the parser is done only when no body follows.
    bool bodyFollows = !parser.is_done();
    auto credentials = head.find(http::field::proxy_authorization);
    if (credentials == head.end() ||
        !ProxyAuthorizationMatches(ToStd(credentials->value()), context_.secret)) {
      // The body of a stranger's request is not worth reading: close instead.
      bool close = !keepAlive || bodyFollows;
      Send(PlainAnswer(407, "Proxy Authentication Required", "Proxy authentication required\n",
                       close, "Proxy-Authenticate: Basic realm=\"lumen\"\r\n"));
      return !close;
    }

    if (head.method() == http::verb::connect) {
      Tunnel(ToStd(head.target()));
      // A tunnel uses up the connection whatever its outcome.
      return false;
    }

    auto expect = head.find(http::field::expect);
    // Continue is sent only when a body actually follows and the client asked to wait for it.
    if (bodyFollows && expect != head.end() &&
        EqualsNoCase(ToStd(expect->value()), "100-continue")) {
      if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    http::read(client_, buffer_, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        Send(PlainAnswer(413, "Payload Too Large", "Request body too large\n", true));
      } else if (IsParseError(ec)) {
        Send(PlainAnswer(400, "Bad Request", "Malformed request\n", true));
      }
      return false;
    }

    http::request<http::string_body> request = parser.release();
    BridgeRequest bridged;
    bridged.method = ToStd(request.method_string());
    bridged.url = ToStd(request.target());
    for (const auto& field : request) {
      std::string name = ToStd(field.name_string());
      // Names starting with "Proxy-" in any case, such as Proxy-Authorization with the secret, are
      // meant for this proxy and are never passed on.
      if (name.size() >= 6 && EqualsNoCase(std::string_view(name).substr(0, 6), "Proxy-")) {
        continue;
      }
      bridged.headers.emplace_back(std::move(name), ToStd(field.value()));
    }
    bridged.body = std::move(request.body());

    if (!ParseHttpUrl(bridged.url)) {
      return Send(PlainAnswer(400, "Bad Request",
                              "This is a proxy: requests need an absolute http URL\n",
                              !keepAlive)) &&
             keepAlive;
    }
    // A CORS preflight for a URL the core handles is answered here, without reaching the core or
    // the origin.
    if (request.method() == http::verb::options && context_.core.Claims(bridged.url)) {
      return Send(PreflightText(request, !keepAlive)) && keepAlive;
    }

    // Declined stays in place unless the core produces an answer, and a non-answer outcome leads
    // to forwarding. Any exception becomes a 500 answer instead of ending the session.
    Outcome outcome = Declined{};
    try {
      outcome = InterceptAndWait(context_.core, bridged);
    } catch (const std::exception&) {
      outcome = BridgeAnswer{500, "Internal Server Error", {}, "", true};
    } catch (...) {
      outcome = BridgeAnswer{500, "Internal Server Error", {}, "", true};
    }
    if (const auto* answer = std::get_if<BridgeAnswer>(&outcome)) {
      bool headRequest = request.method() == http::verb::head;
      return Send(BridgeAnswerText(*answer, headRequest, !keepAlive)) && keepAlive;
    }
    return Forward(bridged, request.version() >= 11, keepAlive);
  }

  // A new Forwarder is made for each request. Once data has been written for the origin's answer,
  // only kDone keeps the connection; kBroken closes it.
  bool Forward(const BridgeRequest& request, bool http11, bool keepAlive) {
    Forwarder forwarder(context_.stopFd, context_.limits.originConnect,
                        context_.limits.originIdle);
    ClientSink sink(client_, http11, keepAlive);
    std::string error;
    switch (forwarder.Fetch(request, sink, error)) {
      case ForwardResult::kDone:
        return sink.keepAlive();
      case ForwardResult::kUnreachable:
        return Send(PlainAnswer(502, "Bad Gateway", "lumen proxy: " + error + "\n", !keepAlive)) &&
               keepAlive;
      case ForwardResult::kBroken:
        break;
    }
    return false;
  }

  void Tunnel(const std::string& authority) {
    std::optional<HttpTarget> target = ParseAuthority(authority);
    if (!target) {
      Send(PlainAnswer(400, "Bad Request", "CONNECT needs host:port\n", true));
      return;
    }
    std::string error;
    UniqueFd origin = ConnectTcp(target->host, target->port, context_.stopFd,
                                 context_.limits.originConnect, error);
    if (!origin.valid()) {
      Send(PlainAnswer(502, "Bad Gateway", "lumen proxy: " + error + "\n", true));
      return;
    }
    if (!Send("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Bytes the client sent after the CONNECT head, already read into buffer_, reach the origin
    // first.
    auto pending = buffer_.data();
    std::string_view early(static_cast<const char*>(pending.data()), pending.size());
    RelayBothWays(client_.fd(), origin.get(), context_.stopFd, context_.limits.tunnelIdle, early);
  }

  bool Send(std::string_view bytes) {
    error_code ec;
    return client_.WriteAll(bytes, ec);
  }

  const SessionContext& context_;
  FdStream client_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace

// Exceptions are contained here so that one connection cannot end the thread serving it.
void ServeConnection(int fd, const SessionContext& context) {
  try {
    Session(fd, context).Run();
  } catch (const std::exception&) {
    // Out of memory or the like: dropping this one connection is all that can be done.
  }
}

}  // namespace lumen::net
