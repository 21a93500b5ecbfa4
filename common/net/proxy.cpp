// The loopback proxy on Boost.Asio: a small pool of threads, each running an io_context of its
// own, one coroutine per client connection on one of them, a deadline on every wait. A
// connection stays on its thread, so its work needs no strand and no lock, and the threads
// never wake each other for it.
#include "common/net/proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/net/forwarder.h"
#include "common/net/proxy_auth.h"
#include "common/os/socket_io.h"

namespace lumen::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string ToStd(beast::string_view s) { return std::string(s.data(), s.size()); }

auto Ec(error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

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

// Appends "name: value\r\n" with the value cleaned, in place: heads are built per request.
void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  out.append("\r\n");
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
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

bool IsHttpError(const error_code& ec) {
  static const auto& category = make_error_code(http::error::bad_method).category();
  return ec.category() == category;
}

// A body that all the bodies in flight together leave no room for.
std::string NoRoomForTheBody() {
  return PlainAnswer(413, "Payload Too Large", "Too many request bodies in flight\n", true);
}

std::string UnknownTransferCoding() {
  return PlainAnswer(501, "Not Implemented", "Transfer-Encoding other than chunked\n", true);
}

// What a request that could not be read is told before its connection closes; empty for
// silence (a timeout or a client that went away has nobody left to tell). `partial`: the fields
// read before the failure.
std::string ReadFailureAnswer(const error_code& ec, const http::fields& partial) {
  if (ec == http::error::body_limit) {
    return PlainAnswer(413, "Payload Too Large", "Request body too large\n", true);
  }
  // The parser refuses a Transfer-Encoding field after a Content-Length (ambiguous: 400 below)
  // and one after a field that named "chunked": the list then names more than chunked alone.
  if (ec == http::error::bad_transfer_encoding &&
      partial.find(http::field::content_length) == partial.end()) {
    return UnknownTransferCoding();
  }
  if (ec == http::error::header_limit) {
    return PlainAnswer(431, "Request Header Fields Too Large", "Request head too large\n", true);
  }
  if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return PlainAnswer(400, "Bad Request", "Malformed request\n", true);
  }
  return {};
}

std::string BridgeAnswerText(const BridgeAnswer& answer, bool headRequest, bool close) {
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
    AppendHeader(out, name, value);
  }
  if (answer.cors && !hasAllowOrigin) out += "Access-Control-Allow-Origin: *\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest) out += answer.body;
  return out;
}

std::string PreflightText(const http::request<http::string_body>& request, bool close) {
  std::string methods = "GET, HEAD, POST, PUT, DELETE, OPTIONS";
  std::string asked = ToStd(request["Access-Control-Request-Method"]);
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

// Whether an http URL is of the program's own origin, which the proxy answers for itself: the
// bootstrap page and its folder, and nothing that any other server could put there.
bool IsOwnOrigin(const HttpTarget& target) {
  return EqualsNoCase(target.host, "localhost") && std::stoi(target.port) == 80;
}

// The path of a URL of the own origin as a relative path inside the bootstrap folder; none for
// anything that could name a place outside it or that is no file a page would load (a hidden
// one, an encoded separator). "/" is the bootstrap page itself.
std::optional<std::filesystem::path> OwnPagePath(std::string_view urlPath) {
  urlPath = urlPath.substr(0, urlPath.find('?'));
  if (urlPath == "/") return std::filesystem::path("Bootstrap.html");
  std::string decoded;
  for (std::size_t i = 0; i < urlPath.size(); ++i) {
    char c = urlPath[i];
    if (c == '%') {
      auto hex = [](char h) {
        return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      };
      if (i + 2 >= urlPath.size() || hex(urlPath[i + 1]) < 0 || hex(urlPath[i + 2]) < 0) return std::nullopt;
      c = static_cast<char>(hex(urlPath[i + 1]) * 16 + hex(urlPath[i + 2]));
      if (c == '/') return std::nullopt;
      i += 2;
    }
    if (c == '\0' || c == '\\' || c == ':') return std::nullopt;
    decoded += c;
  }
  std::filesystem::path relative;
  std::size_t at = 1;  // past the leading "/"
  while (at <= decoded.size()) {
    const std::size_t slash = std::min(decoded.find('/', at), decoded.size());
    const std::string segment = decoded.substr(at, slash - at);
    // ".", ".." and hidden files alike; an empty segment ("a//b", a trailing "/") names no file.
    if (segment.empty() || segment.front() == '.') return std::nullopt;
    relative /= std::filesystem::path(std::u8string(segment.begin(), segment.end()));
    at = slash + 1;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

std::string_view ContentTypeFor(const std::filesystem::path& file) {
  const std::u8string text = file.extension().u8string();  // .string() may throw on Windows
  std::string extension(text.begin(), text.end());
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".ico", "image/x-icon"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return type;
  return "application/octet-stream";
}

// The bootstrap folder's files are small; anything larger is no page of it.
constexpr std::uintmax_t kMaxOwnPage = 16u << 20;

// What the proxy answers to a request for a URL of its own origin that no route claimed: a
// regular file inside `folder` (GET and HEAD only), else 404. No CORS permission: another
// site's page has no business reading these.
std::string OwnPageAnswer(const std::filesystem::path& folder, std::string_view method,
                          std::string_view urlPath, bool close) {
  const bool head = method == "HEAD";
  auto plain = [&](int status, std::string_view reason, std::string_view text, std::string_view extra = {}) {
    std::string out = PlainAnswer(status, reason, text, close, extra);
    if (head) out.resize(out.size() - text.size());
    return out;
  };
  if (method != "GET" && !head) {
    return plain(405, "Method Not Allowed", "lumen proxy: only GET and HEAD here\n", "Allow: GET, HEAD\r\n");
  }
  const std::string notFound = plain(404, "Not Found", "lumen proxy: no such page of this program\n");
  std::optional<std::filesystem::path> relative = OwnPagePath(urlPath);
  if (!relative || folder.empty()) return notFound;
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return notFound;
  // Links are followed, but what they lead to must lie inside the folder.
  const std::filesystem::path file = std::filesystem::canonical(root / *relative, ec);
  if (ec) return notFound;
  auto fileAt = file.begin();
  for (auto rootAt = root.begin(); rootAt != root.end(); ++rootAt, ++fileAt) {
    if (fileAt == file.end() || *fileAt != *rootAt) return notFound;
  }
  if (fileAt == file.end() || !std::filesystem::is_regular_file(file, ec)) return notFound;
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxOwnPage) return notFound;
  std::string body;
  if (!head) {
    std::ifstream in(file, std::ios::binary);
    body.resize(static_cast<std::size_t>(size));
    if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return notFound;
  }
  std::string out = StatusLine(200, "OK");
  out.append("Content-Type: ").append(ContentTypeFor(file)).append("\r\n");
  out += "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n";
  out += "Content-Length: " + std::to_string(size) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Completions of the core may arrive after the proxy has stopped; the gate tells them so
// before they touch the event loop.
struct Gate {
  std::mutex mutex;
  bool open = true;
};

// A TCP socket with one deadline for whatever operation is pending on it, as beast::tcp_stream
// has, but without a timer armed and cancelled around every read and write: that costs a timer
// queue update (and often a timerfd_settime) per operation, more than the read itself on
// loopback. Here an operation only records that it runs; one timer per socket is armed at the
// deadline and, when it fires early because the deadline has moved on meanwhile, re-armed once.
// An operation that outlives the deadline fails with beast::error::timeout and the socket is
// closed, as with tcp_stream.
class TimedSocket {
 public:
  using executor_type = asio::any_io_executor;

  explicit TimedSocket(const executor_type& executor)
      : state_(std::make_shared<State>(tcp::socket(executor))) {}
  explicit TimedSocket(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

  executor_type get_executor() { return state_->socket.get_executor(); }
  tcp::socket& socket() { return state_->socket; }

  void expires_at(Clock::time_point when) { state_->deadline = when; }
  void expires_after(Clock::duration after) { state_->deadline = Clock::now() + after; }
  void expires_never() { state_->deadline = Clock::time_point::max(); }

  void close() {
    error_code ignored;
    state_->socket.close(ignored);
    state_->timer.cancel();
    state_->armed = false;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          Run(std::move(handler), std::size_t{0},
              [&](auto done) { state_->socket.async_read_some(b, std::move(done)); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          Run(std::move(handler), std::size_t{0},
              [&](auto done) { state_->socket.async_write_some(b, std::move(done)); });
        },
        token, buffers);
  }

  // Waits for the socket to become readable or writable (for splice, which moves the bytes
  // itself).
  template <class Token>
  auto async_wait(tcp::socket::wait_type what, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, what](auto handler) {
          Run(std::move(handler), std::nullopt,
              [&](auto done) { state_->socket.async_wait(what, std::move(done)); });
        },
        token);
  }

  template <class Endpoints, class Token>
  auto async_connect(const Endpoints& endpoints, Token&& token) {
    return asio::async_initiate<Token, void(error_code, tcp::endpoint)>(
        [this](auto handler, const Endpoints& e) {
          Run(std::move(handler), tcp::endpoint{},
              [&](auto done) { asio::async_connect(state_->socket, e, std::move(done)); });
        },
        token, endpoints);
  }

 private:
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armedFor;
    bool armed = false;
    bool timedOut = false;
    int pending = 0;
    unsigned generation = 0;  // of the timer's current wait
  };

  // Starts an operation under the deadline; `zero` is what the handler gets besides the error
  // when the deadline has already passed (std::nullopt for a handler that takes only the error).
  template <class Handler, class Zero, class Start>
  void Run(Handler handler, Zero zero, Start start) {
    auto executor = asio::get_associated_executor(handler, get_executor());
    State& s = *state_;
    if (s.timedOut || Clock::now() >= s.deadline) {
      s.timedOut = true;
      close();
      asio::post(executor, [h = std::move(handler), zero]() mutable {
        if constexpr (std::is_same_v<Zero, std::nullopt_t>) {
          std::move(h)(error_code(beast::error::timeout));
        } else {
          std::move(h)(error_code(beast::error::timeout), zero);
        }
      });
      return;
    }
    ++s.pending;
    Arm(state_);
    start(asio::bind_executor(executor, [state = state_, h = std::move(handler)](
                                            error_code ec, auto... rest) mutable {
      --state->pending;
      if (ec && state->timedOut) ec = beast::error::timeout;
      std::move(h)(ec, std::move(rest)...);
    }));
  }

  static void Arm(const std::shared_ptr<State>& state) {
    State& s = *state;
    if (s.deadline == Clock::time_point::max()) return;
    if (s.armed && s.armedFor <= s.deadline) return;  // it fires in time, or early and re-arms
    s.armed = true;
    s.armedFor = s.deadline;
    s.timer.expires_at(s.deadline);
    s.timer.async_wait([weak = std::weak_ptr<State>(state), generation = ++s.generation](
                           error_code ec) {
      if (ec) return;  // cancelled: the socket may be gone, touch nothing
      auto alive = weak.lock();
      if (!alive || alive->generation != generation) return;
      alive->armed = false;
      if (alive->pending == 0) return;  // armed again by the next operation
      if (Clock::now() >= alive->deadline) {
        alive->timedOut = true;
        error_code ignored;
        alive->socket.close(ignored);
      } else {
        Arm(alive);
      }
    });
  }

  std::shared_ptr<State> state_;
};

class Session;

}  // namespace

static bool IsLocalhostName(std::string_view host) {
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  constexpr std::string_view kSuffix = ".localhost";
  return lower == "localhost" ||
         (lower.size() > kSuffix.size() && lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0);
}

struct LoopbackProxy::Impl {
  Impl(Interceptor& c, ProxyLimits l, PagePolicy p, std::filesystem::path own)
      : core(c), limits(l), pages(std::move(p)), ownPages(std::move(own)), bodies(l.maxBodiesInFlight) {}

  void Accept();
  // Connection bookkeeping; each returns under the lock.
  void Admit(const std::shared_ptr<Session>& session);
  bool Authenticated(Session& session);
  void Left(Session& session);

  Interceptor& core;
  const ProxyLimits limits;
  const PagePolicy pages;
  const std::filesystem::path ownPages;  // the bootstrap folder, served at the own origin
  BodyBudget bodies;  // every request body the sessions hold, together
  std::string secret;
  unsigned short port = 0;
  // One per thread; the acceptor lives on the first and hands connections out in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t nextLoop = 0;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::shared_ptr<Gate> gate;
  bool running = false;

  std::mutex mutex;  // guards the two below
  std::list<std::weak_ptr<Session>> strangers;  // unauthenticated, oldest first
  std::size_t members = 0;                      // authenticated connections
};

namespace {

using Executor = asio::any_io_executor;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(LoopbackProxy::Impl& proxy, tcp::socket socket)
      : proxy_(proxy),
        limits_(proxy.limits),
        stream_(std::move(socket)),
        born_(Clock::now()) {}

  ~Session() { proxy_.Left(*this); }

  Executor executor() { return stream_.get_executor(); }

  // Called on the session's thread when a newer stranger needs the slot.
  void Evict() {
    if (authenticated) return;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Serves the connection until it is done. Takes the session by value: the coroutine owns it.
  static awaitable<void> Run(std::shared_ptr<Session> self) {
    try {
      while (co_await self->ServeOne()) {
      }
    } catch (const std::exception&) {
      // Out of memory or the like: dropping this one connection is all that can be done.
    }
    co_await self->Linger();
  }

  // Bookkeeping of the proxy (under its lock).
  bool authenticated = false;
  std::list<std::weak_ptr<Session>>::iterator strangerEntry;
  bool listedAsStranger = false;

 private:
  // Serves one request; true when the connection stays open for the next.
  awaitable<bool> ServeOne() {
    error_code ec;
    // Waiting for the next request: a stranger only until its grace ends.
    Clock::time_point firstByteBy =
        authenticated ? Clock::now() + limits_.idle : born_ + limits_.unauthenticated;
    if (buffer_.size() == 0) {
      stream_.expires_at(firstByteBy);
      std::size_t n = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), Ec(ec));
      buffer_.commit(n);
      if (ec) co_return false;
    }
    const Clock::time_point requestBy = Clock::now() + limits_.wholeRequest;
    Clock::time_point headBy = std::min(Clock::now() + limits_.requestHead, requestBy);
    if (!authenticated) headBy = std::min(headBy, born_ + limits_.unauthenticated);

    // This request's share of the bodies in flight, held until the body is gone: answered by
    // the core or sent on to the network.
    BodyBudget::Lease lease = proxy_.bodies.Open();
    bool noRoom = false;
    // A chunked body takes its share chunk by chunk, as each is announced and before its bytes
    // are read.
    auto takeChunk = [&](std::uint64_t size, beast::string_view, error_code& refused) {
      if (!lease.Grow(size)) {
        noRoom = true;
        refused = http::error::body_limit;
      }
    };
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits_.maxHeader, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(limits_.maxBody);
    parser.on_chunk_header(takeChunk);
    stream_.expires_at(headBy);
    ec = co_await ReadHead(parser);
    if (ec) {
      co_await SendFailure(ReadFailureAnswer(ec, parser.get()));
      co_return false;
    }

    const auto& head = parser.get();
    bool keepAlive = head.keep_alive();
    auto credentials = head.find(http::field::proxy_authorization);
    if (credentials == head.end() ||
        !ProxyAuthorizationMatches(ToStd(credentials->value()), proxy_.secret)) {
      // A stranger gets one answer per connection: the challenge, then the close.
      co_await Send(PlainAnswer(407, "Proxy Authentication Required",
                                "Proxy authentication required\n", true,
                                "Proxy-Authenticate: Basic realm=\"lumen\"\r\n"));
      co_return false;
    }
    if (!authenticated && !proxy_.Authenticated(*this)) {
      co_await Send(PlainAnswer(503, "Service Unavailable", "Too many connections\n", true));
      co_return false;
    }

    if (head.method() == http::verb::connect) {
      co_await Tunnel(ToStd(head.target()));
      co_return false;
    }

    // A body whose end the proxy cannot tell for certain is never read as no body: its bytes
    // would pass for the next request.
    std::vector<std::string_view> codings;
    for (const auto& field : head) {
      if (field.name() == http::field::transfer_encoding) {
        codings.emplace_back(field.value().data(), field.value().size());
      }
    }
    const RequestFraming framing = ClassifyRequestFraming(
        codings, head.find(http::field::content_length) != head.end(), head.version() < 11);
    if (framing == RequestFraming::kUnknownCoding) {
      co_await Send(UnknownTransferCoding());
      co_return false;
    }
    if (framing == RequestFraming::kAmbiguous ||
        (framing == RequestFraming::kChunked) != parser.chunked()) {
      co_await Send(PlainAnswer(400, "Bad Request", "Ambiguous request body framing\n", true));
      co_return false;
    }

    if (!parser.is_done()) {
      // A declared length takes its whole share at once, before a byte of it is read (or asked
      // for with 100 Continue).
      if (auto length = parser.content_length(); length && !lease.Grow(*length)) {
        co_await Send(NoRoomForTheBody());
        co_return false;
      }
      auto expect = head.find(http::field::expect);
      if (expect != head.end() && EqualsNoCase(ToStd(expect->value()), "100-continue")) {
        if (!co_await Send("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
      }
      stream_.expires_at(requestBy);
      co_await http::async_read(stream_, buffer_, parser, Ec(ec));
      if (ec) {
        std::string answer = noRoom ? NoRoomForTheBody() : ReadFailureAnswer(ec, parser.get());
        std::string().swap(parser.get().body());
        lease.Reset();
        co_await SendFailure(answer);
        co_return false;
      }
    }

    http::request<http::string_body> request = parser.release();
    BridgeRequest bridged;
    bridged.method = ToStd(request.method_string());
    bridged.url = ToStd(request.target());
    for (const auto& field : request) {
      std::string name = ToStd(field.name_string());
      if (name.size() >= 6 && EqualsNoCase(std::string_view(name).substr(0, 6), "Proxy-")) {
        continue;
      }
      bridged.headers.emplace_back(std::move(name), ToStd(field.value()));
    }
    bridged.body = std::move(request.body());

    if (!ParseHttpUrl(bridged.url)) {
      co_return co_await Send(PlainAnswer(400, "Bad Request",
                                          "This is a proxy: requests need an absolute http URL\n",
                                          !keepAlive)) &&
          keepAlive;
    }
    const bool claimed = proxy_.core.Claims(bridged.url);
    if (claimed) {
      // The secret vouches for the browser, not for every page it shows: a page that is not
      // admitted, or that does not say which it is, gets no answer of the bridge's, preflight
      // or not.
      if (!proxy_.pages.AdmitsBridgeRequest(bridged.url, bridged.headers)) {
        co_return co_await Send(PlainAnswer(403, "Forbidden",
                                            "lumen proxy: this page may not use the bridge\n",
                                            !keepAlive)) &&
            keepAlive;
      }
      if (request.method() == http::verb::options) {
        co_return co_await Send(PreflightText(request, !keepAlive)) && keepAlive;
      }
    }

    bool headRequest = request.method() == http::verb::head;
    bool http11 = request.version() >= 11;
    // A URL the core does not claim it would decline: it goes to the network without the
    // round trip through the core's thread.
    // (Not a conditional expression: GCC 12 miscompiles co_await inside one.)
    if (claimed) {
      // The body goes to the core, not a copy of it: a decline hands it back.
      Asked asked = co_await AskCore(std::move(bridged), lease, headRequest, !keepAlive);
      if (asked.answered) {
        if (asked.sent == asked.text.size()) co_return keepAlive;
        co_return co_await Send(std::string_view(asked.text).substr(asked.sent)) && keepAlive;
      }
      if (!asked.returned) {
        co_return co_await Send(PlainAnswer(
                   502, "Bad Gateway",
                   "lumen proxy: the bridge declined the request without handing it back\n",
                   !keepAlive)) &&
            keepAlive;
      }
      bridged = std::move(*asked.returned);
    }
    if (!claimed) proxy_.core.Passed(bridged.url);
    co_return co_await Forward(bridged, lease, http11, keepAlive);
  }

  // Reads a request head into `parser` by the stream's deadline. The head, from its first byte
  // to the end of its blank line, takes at most `maxHeader` bytes: the parser is never shown
  // more, as on its own it counts the request line and the fields apart when they arrive
  // together, and so lets a head of nearly twice the cap through.
  awaitable<error_code> ReadHead(http::request_parser<http::string_body>& parser) {
    std::size_t taken = 0;  // head bytes the parser has consumed
    for (;;) {
      error_code ec;
      if (buffer_.size() > 0) {
        const std::size_t room = limits_.maxHeader - taken;
        const std::size_t shown = std::min(buffer_.size(), room);
        const std::size_t used = parser.put(asio::buffer(buffer_.data().data(), shown), ec);
        buffer_.consume(used);
        taken += used;
        if (ec != http::error::need_more) co_return ec;
        if (shown == room) co_return http::error::header_limit;
      }
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(16 * 1024), Ec(ec));
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        co_return taken + buffer_.size() == 0 ? http::error::end_of_stream
                                              : http::error::partial_message;
      }
      if (ec) co_return ec;
    }
  }

  // What the core made of a request: an answer (its bytes, and how many of them the core's
  // thread has already written), or not (declined: the request, handed back, goes to the
  // network).
  struct Asked {
    bool answered = false;
    std::string text;
    std::size_t sent = 0;
    std::optional<BridgeRequest> returned;
  };

  // Hands the request to the core and suspends until its completion has run.
  //
  // The completion writes the answer to the client itself, on the core's thread, as far as the
  // socket takes it without waiting; the coroutine only writes what is left. So the answer does
  // not wait for this loop's thread to be woken and scheduled, which on a busy machine was most
  // of an answer's latency. That is safe: while the coroutine waits here nothing else touches
  // the socket (an authenticated connection is never evicted and its deadline counts only
  // while an operation is pending), and the gate keeps the loop, and so the socket, alive while
  // the completion runs.
  //
  // `lease` is the body's share of the budget: an answer gives it back on the core's thread
  // before the client can see the answer, a decline leaves it here with the body handed back.
  awaitable<Asked> AskCore(BridgeRequest request, BodyBudget::Lease& lease, bool headRequest,
                           bool close) {
    // Owned by this coroutine alone: the completion may be kept by the core long after the
    // event loop is gone, so it holds nothing of the loop's (no timer, no executor).
    struct Pending {
      explicit Pending(const Executor& e) : exec(e), wake(e) {}
      Executor exec;
      asio::steady_timer wake;
      bool done = false;
      Asked asked;
      BodyBudget::Lease lease;  // touched by the completion only while this coroutine waits
    };
    auto pending = std::make_shared<Pending>(executor());
    pending->lease = std::move(lease);
    pending->wake.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<Pending> weak = pending;
    const auto fd = static_cast<os::NativeSocket>(stream_.socket().native_handle());
    try {
      proxy_.core.Intercept(std::move(request), [weak, gate = proxy_.gate, fd, headRequest,
                                                 close](Outcome outcome) {
        Asked asked;
        if (const auto* answer = std::get_if<BridgeAnswer>(&outcome)) {
          asked.answered = true;
          asked.text = BridgeAnswerText(*answer, headRequest, close);
        } else {
          asked.returned = std::move(std::get<Declined>(outcome).request);
        }
        // While the gate is open the loop is alive, so the pending state may be touched (and
        // even released) here.
        std::lock_guard lock(gate->mutex);
        if (!gate->open) return;
        if (auto alive = weak.lock()) {
          if (asked.answered) {
            // The core has let go of the body: a client that has its answer finds its share
            // free again.
            alive->lease.Reset();
            asked.sent = os::SendWithoutWaiting(fd, asked.text.data(), asked.text.size());
          }
          asio::post(alive->exec, [weak, asked = std::move(asked)]() mutable {
            if (auto p = weak.lock()) {
              p->asked = std::move(asked);
              p->done = true;
              p->wake.cancel();
            }
          });
        }
      });
    } catch (...) {
      Asked failed;
      failed.answered = true;
      failed.text = BridgeAnswerText(BridgeAnswer{500, "Internal Server Error", {}, "", true},
                                     headRequest, close);
      co_return failed;
    }
    while (!pending->done) {
      error_code ec;
      co_await pending->wake.async_wait(Ec(ec));
    }
    lease = std::move(pending->lease);
    co_return std::move(pending->asked);
  }

  // Writes `bytes` within the client's idle limit; false when the client is gone.
  awaitable<bool> Send(std::string_view bytes) {
    error_code ec;
    stream_.expires_after(limits_.originIdle);
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), Ec(ec));
    co_return !ec;
  }

  awaitable<void> SendFailure(const std::string& answer) {
    // The stream closes itself on a timeout; only a live one can still be told something.
    if (!answer.empty() && stream_.socket().is_open()) co_await Send(answer);
  }

  // Ends the connection. Bytes the client still sends (the body of a refused request) are read
  // and dropped for a moment first: closing with unread bytes would reset the connection and
  // could destroy the answer before the client has read it.
  awaitable<void> Linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (stream_.socket().is_open() && !tunnel_) {
      stream_.expires_after(std::min<std::chrono::milliseconds>(limits_.idle,
                                                                std::chrono::milliseconds(500)));
      std::size_t drained = 0;
      while (!ec && drained < (1u << 20)) {
        buffer_.consume(buffer_.size());
        drained += co_await stream_.async_read_some(buffer_.prepare(64 * 1024), Ec(ec));
      }
    }
    stream_.close();
  }

  // ---- origin connections ----

  struct Origin {
    explicit Origin(const Executor& e) : stream(e) {}
    TimedSocket stream;
    beast::flat_buffer buffer;
    std::string key;  // host:port it is connected to
    // When its last answer ended, if every byte of it was read through `buffer`, so that
    // anything the origin sent beyond it would be there; else never (then check the socket).
    Clock::time_point lastAnswer;
    bool readExactly = false;  // the body was read straight from the socket, to its length
  };

  // Resolves and connects within the connect limit; on failure `error` says why.
  awaitable<std::unique_ptr<Origin>> Connect(const HttpTarget& target, std::string& error) {
    auto origin = std::make_unique<Origin>(executor());
    // Beast reads as much as the buffer has room for: room for whole answers, not 512 bytes.
    origin->buffer.reserve(64 * 1024);
    origin->key = target.host + ":" + target.port;
    const auto connectBy = Clock::now() + limits_.originConnect;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    auto address = asio::ip::make_address(target.host, ec);
    const auto port = static_cast<unsigned short>(std::stoi(target.port));
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else if (IsLocalhostName(target.host)) {
      // Localhost names are loopback by definition (RFC 6761), whether or not the system's
      // host table lists them: a minimal system has none.
      ec = {};
      endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
      endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
    } else {
      ec = {};
      // The resolver has no deadline of its own: a timer cancels it.
      auto resolver = std::make_shared<tcp::resolver>(executor());
      auto timedOut = std::make_shared<bool>(false);
      asio::steady_timer guard(executor());
      guard.expires_at(connectBy);
      guard.async_wait([resolver, timedOut](error_code e) {
        if (!e) {
          *timedOut = true;
          resolver->cancel();
        }
      });
      auto results = co_await resolver->async_resolve(target.host, target.port, Ec(ec));
      guard.cancel();
      if (ec) {
        error = *timedOut ? "no address for " + target.host + " in time"
                         : "cannot resolve " + target.host + ": " + ec.message();
        co_return nullptr;
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    origin->stream.expires_at(connectBy);
    co_await origin->stream.async_connect(endpoints, Ec(ec));
    if (ec) {
      error = "cannot connect to " + target.authority + ": " +
              (ec == beast::error::timeout ? std::string("timed out") : ec.message());
      co_return nullptr;
    }
    origin->stream.socket().set_option(tcp::no_delay(true), ec);
    co_return origin;
  }

  // An idle origin connection kept from an earlier request is usable unless the origin has
  // closed it (or sent something unasked) meanwhile. Just after an answer that is not worth a
  // system call per request: a close that races the next request is retried (FetchOnce), and
  // bytes sent along with an answer are already in the buffer.
  static bool StillUsable(Origin& origin) {
    auto& socket = origin.stream.socket();
    if (!socket.is_open() || origin.buffer.size() != 0) return false;
    if (Clock::now() - origin.lastAnswer < std::chrono::milliseconds(200)) return true;
    return os::SocketIsIdle(static_cast<os::NativeSocket>(socket.native_handle()));
  }

  static std::string OriginRequestHead(const BridgeRequest& request, const HttpTarget& target) {
    // Headers the client marked as connection-specific go no further than this hop.
    std::vector<std::string> connectionTokens;
    for (const auto& [name, value] : request.headers) {
      if (EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Proxy-Connection")) {
        AppendConnectionTokens(value, connectionTokens);
      }
    }
    auto dropped = [&](const std::string& name) {
      if (IsHopByHop(name) || EqualsNoCase(name, "Host") ||
          EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Expect")) {
        return true;
      }
      return std::any_of(connectionTokens.begin(), connectionTokens.end(),
                         [&](const std::string& t) { return EqualsNoCase(t, name); });
    };
    std::string head;
    head.reserve(512);
    head.append(request.method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ");
    head.append(target.authority).append("\r\n");
    for (const auto& [name, value] : request.headers) {
      if (!dropped(name)) AppendHeader(head, name, value);
    }
    bool bodyMethod = request.method == "POST" || request.method == "PUT" ||
                      request.method == "PATCH";
    if (!request.body.empty() || bodyMethod) {
      head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    head += "\r\n";
    return head;
  }

  enum class Fetch { kDone, kUnreachable, kBroken, kRetry };

  // Sends the request to its origin and relays the answer to the client. `reused`: the origin
  // connection served an earlier request, so a close before any answer byte only means that
  // it had gone stale.
  //
  // Once an answer has begun, the request is not sent again: its body and the body's share of
  // the budget go then, not when a long download ends.
  awaitable<Fetch> FetchOnce(Origin& origin, BridgeRequest& request, BodyBudget::Lease& lease,
                             const std::string& head, bool reused, bool http11, bool& keepAlive,
                             std::string& error) {
    error_code ec;
    origin.stream.expires_after(limits_.originIdle);
    std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(request.body)};
    co_await asio::async_write(origin.stream, out, Ec(ec));
    if (ec) {
      if (reused) co_return Fetch::kRetry;
      error = "cannot send the request: " + ec.message();
      co_return Fetch::kUnreachable;
    }
    bool isHead = request.method == "HEAD";
    bool anyAnswer = false;
    for (;;) {
      http::response_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
          limits_.maxHeader, std::numeric_limits<std::uint32_t>::max())));
      // Streamed, so no limit (Beast 1.74 treats boost::none as a limit of zero).
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (isHead) parser.skip(true);
      origin.stream.expires_after(limits_.originIdle);
      co_await http::async_read_header(origin.stream, origin.buffer, parser, Ec(ec));
      if (ec) {
        if (reused && !anyAnswer && (ec == http::error::end_of_stream ||
                                     ec == asio::error::connection_reset)) {
          co_return Fetch::kRetry;
        }
        error = "no valid answer: " + ec.message();
        co_return Fetch::kUnreachable;
      }
      if (!anyAnswer) {
        anyAnswer = true;
        std::string().swap(request.body);
        lease.Reset();
      }
      const auto& message = parser.get();
      int status = static_cast<int>(message.result_int());
      // Interim answers (100 Continue and the like) are the origin's business with this hop.
      if (status >= 100 && status < 200) {
        if (status == 101) {
          error = "the origin switched protocols";
          co_return Fetch::kUnreachable;
        }
        continue;
      }
      bool hasBody = !(isHead || status == 204 || status == 304);
      std::optional<std::uint64_t> length;
      if (hasBody && !parser.chunked() && parser.content_length()) {
        length = *parser.content_length();
      }
      std::vector<std::string> originTokens;
      for (const auto& field : message) {
        if (field.name() == http::field::connection) {
          AppendConnectionTokens(ToStd(field.value()), originTokens);
        }
      }
      std::string clientHead;
      clientHead.reserve(1024);
      clientHead = StatusLine(status, ToStd(message.reason()));
      for (const auto& field : message) {
        std::string_view name(field.name_string().data(), field.name_string().size());
        if (!IsToken(name) || IsHopByHop(name)) continue;
        if (hasBody && EqualsNoCase(name, "Content-Length")) continue;
        if (std::any_of(originTokens.begin(), originTokens.end(),
                        [&](const std::string& t) { return EqualsNoCase(t, name); })) {
          continue;
        }
        AppendHeader(clientHead, name, std::string_view(field.value().data(), field.value().size()));
      }
      bool chunked = false;
      if (hasBody) {
        if (length) {
          clientHead += "Content-Length: " + std::to_string(*length) + "\r\n";
        } else if (http11) {
          clientHead += "Transfer-Encoding: chunked\r\n";
          chunked = true;
        } else {
          keepAlive = false;  // an HTTP/1.0 client learns the end from the close
        }
      }
      if (!keepAlive) clientHead += "Connection: close\r\n";
      clientHead += "\r\n";

      origin.readExactly = false;
      bool relayed = co_await RelayBody(origin, parser, std::move(clientHead), hasBody, chunked);
      if (!relayed) co_return Fetch::kBroken;
      origin.lastAnswer = origin.readExactly ? Clock::time_point{} : Clock::now();
      // The origin connection is worth keeping only when it said where its answer ended.
      if (!parser.keep_alive() || (hasBody && !length && !parser.chunked())) {
        origin.stream.close();
      }
      co_return Fetch::kDone;
    }
  }

  // Streams the body to the client piece by piece, so a large download never sits in memory
  // whole; the head goes out with the first piece in one write.
  awaitable<bool> RelayBody(Origin& origin, http::response_parser<http::buffer_body>& parser,
                            std::string clientHead, bool hasBody, bool chunked) {
    std::vector<char>& piece = relayBuffer_;
    piece.resize(256 * 1024);
    bool headSent = false;
    error_code ec;
    auto write = [&](std::string_view bytes, bool last) -> awaitable<bool> {
      std::string prefix;
      std::string suffix;
      if (!headSent) prefix = std::move(clientHead);
      if (chunked && !bytes.empty()) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        prefix += size;
        suffix = "\r\n";
      }
      if (chunked && last) suffix += "0\r\n\r\n";
      headSent = true;
      std::array<asio::const_buffer, 3> out = {asio::buffer(prefix),
                                               asio::buffer(bytes.data(), bytes.size()),
                                               asio::buffer(suffix)};
      error_code wec;
      stream_.expires_after(limits_.originIdle);
      co_await asio::async_write(stream_, out, Ec(wec));
      co_return !wec;
    };
    if (!hasBody) co_return co_await write({}, true);
    if (!chunked && !parser.chunked() && parser.content_length()) {
      // A body of known length needs no parsing: it goes from the origin's socket to the
      // client's in large pieces, the bytes that came with the head first.
      std::uint64_t left = *parser.content_length();
      std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(left, origin.buffer.size()));
      if (early > 0 || left == 0) {
        std::string_view first(static_cast<const char*>(origin.buffer.data().data()), early);
        if (!co_await write(first, early == left)) co_return false;
        origin.buffer.consume(early);
        left -= early;
      }
      if (left > 0) origin.readExactly = true;
      if (left >= kSpliceFrom) {
        if (!headSent && !co_await write({}, false)) co_return false;
        std::optional<bool> spliced = co_await Splice(origin, left);
        if (spliced) co_return *spliced;
      }
      while (left > 0) {
        origin.stream.expires_after(limits_.originIdle);
        std::size_t n = co_await origin.stream.async_read_some(
            asio::buffer(piece.data(), static_cast<std::size_t>(
                                           std::min<std::uint64_t>(piece.size(), left))),
            Ec(ec));
        if (ec) co_return false;
        left -= n;
        if (!co_await write(std::string_view(piece.data(), n), left == 0)) co_return false;
      }
      co_return true;
    }
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      origin.stream.expires_after(limits_.originIdle);
      co_await http::async_read_some(origin.stream, origin.buffer, parser, Ec(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      std::size_t got = piece.size() - parser.get().body().size;
      if (got == 0 && !parser.is_done()) continue;
      if (!co_await write(std::string_view(piece.data(), got), parser.is_done())) co_return false;
    }
    if (!headSent) co_return co_await write({}, true);
    co_return true;
  }

  // Bodies this large move from socket to socket inside the kernel.
  static constexpr std::uint64_t kSpliceFrom = 1u << 20;

  // Waits until `socket` is ready for `what`, at most the origin idle limit.
  awaitable<bool> WaitReady(TimedSocket& socket, tcp::socket::wait_type what) {
    error_code ec;
    socket.expires_after(limits_.originIdle);
    co_await socket.async_wait(what, Ec(ec));
    co_return !ec;
  }

  // Moves `left` body bytes from the origin to the client through a kernel pipe, so a large
  // download is never copied through this process. nullopt when no pipe could be had (nothing
  // has moved then: the caller copies instead); else whether the whole body went.
  awaitable<std::optional<bool>> Splice(Origin& origin, std::uint64_t left) {
    os::SocketPipe pipe;
    if (!pipe.Open()) co_return std::nullopt;
    tcp::socket& from = origin.stream.socket();
    tcp::socket& to = stream_.socket();
    error_code ec;
    from.native_non_blocking(true, ec);
    if (!ec) to.native_non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    const auto fromSocket = static_cast<os::NativeSocket>(from.native_handle());
    const auto toSocket = static_cast<os::NativeSocket>(to.native_handle());
    const std::size_t capacity = pipe.capacity();
    std::size_t inPipe = 0;
    while (left > 0 || inPipe > 0) {
      bool moved = false;
      if (left > 0 && inPipe < capacity) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity - inPipe));
        const os::SocketPipe::Step step = pipe.Fill(fromSocket, want);
        // An origin that ends before its announced length, or fails, ends the body.
        if (step.kind == os::SocketPipe::Step::kEnded || step.kind == os::SocketPipe::Step::kFailed)
          co_return false;
        if (step.kind == os::SocketPipe::Step::kMoved) {
          left -= step.bytes;
          inPipe += step.bytes;
          moved = true;
        }
      }
      if (inPipe > 0) {
        const os::SocketPipe::Step step = pipe.Drain(toSocket, inPipe, left > 0);
        if (step.kind == os::SocketPipe::Step::kFailed || step.kind == os::SocketPipe::Step::kEnded)
          co_return false;
        if (step.kind == os::SocketPipe::Step::kMoved) {
          inPipe -= step.bytes;
          moved = true;
        }
      }
      if (moved) continue;
      // Both ends would have waited: wait for the one that holds things up.
      bool ready = false;
      if (inPipe > 0) {
        ready = co_await WaitReady(stream_, tcp::socket::wait_write);
      } else {
        ready = co_await WaitReady(origin.stream, tcp::socket::wait_read);
      }
      if (!ready) co_return false;
    }
    co_return true;
  }

  awaitable<bool> Forward(BridgeRequest& request, BodyBudget::Lease& lease, bool http11,
                          bool keepAlive) {
    std::optional<HttpTarget> target = ParseHttpUrl(request.url);
    if (target && IsOwnOrigin(*target)) {
      co_return co_await Send(OwnPageAnswer(proxy_.ownPages, request.method, target->path, !keepAlive)) &&
          keepAlive;
    }
    if (target && !proxy_.pages.AllowsHost(target->host)) {
      co_return co_await Send(PlainAnswer(403, "Forbidden",
                                          "lumen proxy: " + target->host + " is not a page of this program\n",
                                          !keepAlive)) &&
          keepAlive;
    }
    std::string error = "not an absolute http URL";
    Fetch result = Fetch::kUnreachable;
    if (target) {
      std::string head = OriginRequestHead(request, *target);
      std::string key = target->host + ":" + target->port;
      bool reused = origin_ && origin_->key == key && StillUsable(*origin_);
      if (!reused) origin_.reset();
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (!origin_) {
          origin_ = co_await Connect(*target, error);
          if (!origin_) break;
        }
        result = co_await FetchOnce(*origin_, request, lease, head, reused, http11, keepAlive,
                                    error);
        if (result != Fetch::kRetry) break;
        origin_.reset();
        reused = false;
      }
      if (result != Fetch::kDone) origin_.reset();
    }
    switch (result) {
      case Fetch::kDone:
        co_return keepAlive;
      case Fetch::kUnreachable:
      case Fetch::kRetry:
        co_return co_await Send(PlainAnswer(502, "Bad Gateway", "lumen proxy: " + error + "\n",
                                            !keepAlive)) &&
            keepAlive;
      case Fetch::kBroken:
        break;
    }
    co_return false;
  }

  // ---- CONNECT ----

  awaitable<void> Tunnel(const std::string& authority) {
    std::optional<HttpTarget> target = ParseAuthority(authority);
    if (!target) {
      co_await Send(PlainAnswer(400, "Bad Request", "CONNECT needs host:port\n", true));
      co_return;
    }
    if (!proxy_.pages.AllowsHost(target->host)) {
      co_await Send(PlainAnswer(403, "Forbidden",
                                "lumen proxy: " + target->host + " is not a page of this program\n", true));
      co_return;
    }
    origin_.reset();
    std::string error;
    std::unique_ptr<Origin> origin = co_await Connect(*target, error);
    if (!origin) {
      co_await Send(PlainAnswer(502, "Bad Gateway", "lumen proxy: " + error + "\n", true));
      co_return;
    }
    if (!co_await Send("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
    stream_.expires_never();
    origin->stream.expires_never();
    tunnel_ = std::make_shared<TunnelState>(executor());
    tunnel_->lastActivity = Clock::now();
    auto& client = stream_.socket();
    auto& server = origin->stream.socket();
    // Bytes the client sent after its request head belong to the origin.
    std::string early(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    auto self = shared_from_this();
    asio::co_spawn(executor(), Copy(self, client, server, std::move(early)), asio::detached);
    asio::co_spawn(executor(), Copy(self, server, client, {}), asio::detached);
    const auto check = std::max(std::chrono::milliseconds(1),
                                std::min<std::chrono::milliseconds>(limits_.tunnelIdle / 4,
                                                                    std::chrono::seconds(1)));
    while (tunnel_->running > 0) {
      error_code ec;
      tunnel_->wake.expires_after(check);
      co_await tunnel_->wake.async_wait(Ec(ec));
      if (Clock::now() - tunnel_->lastActivity >= limits_.tunnelIdle) {
        client.close(ec);
        server.close(ec);
      }
    }
  }

  struct TunnelState {
    explicit TunnelState(const Executor& e) : wake(e) {}
    asio::steady_timer wake;
    int running = 2;
    Clock::time_point lastActivity;
  };

  // One direction of a tunnel: until end of stream there, which is passed on as a half close.
  static awaitable<void> Copy(std::shared_ptr<Session> self, tcp::socket& from, tcp::socket& to,
                              std::string first) {
    auto state = self->tunnel_;
    error_code ec;
    if (!first.empty()) co_await asio::async_write(to, asio::buffer(first), Ec(ec));
    std::vector<char> chunk(64 * 1024);
    while (!ec) {
      std::size_t n = co_await from.async_read_some(asio::buffer(chunk), Ec(ec));
      if (ec) break;
      state->lastActivity = Clock::now();
      co_await asio::async_write(to, asio::buffer(chunk.data(), n), Ec(ec));
      state->lastActivity = Clock::now();
    }
    error_code ignored;
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
    } else {
      from.close(ignored);
      to.close(ignored);
    }
    --state->running;
    state->wake.cancel();
  }

  LoopbackProxy::Impl& proxy_;
  const ProxyLimits& limits_;
  TimedSocket stream_;
  beast::flat_buffer buffer_;
  const Clock::time_point born_;
  std::unique_ptr<Origin> origin_;  // kept alive between requests to the same origin
  std::shared_ptr<TunnelState> tunnel_;
  std::vector<char> relayBuffer_;
};

}  // namespace

void LoopbackProxy::Impl::Admit(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(mutex);
    strangers.push_back(session);
    session->strangerEntry = std::prev(strangers.end());
    session->listedAsStranger = true;
    if (strangers.size() > limits.maxUnauthenticated) {
      // The oldest stranger goes, not the newcomer: it may be the browser.
      evicted = strangers.front().lock();
      if (evicted) {
        strangers.pop_front();
        evicted->listedAsStranger = false;
      }
    }
  }
  if (evicted) asio::post(evicted->executor(), [evicted] { evicted->Evict(); });
}

bool LoopbackProxy::Impl::Authenticated(Session& session) {
  std::lock_guard lock(mutex);
  if (members >= limits.maxConnections) return false;
  if (session.listedAsStranger) {
    strangers.erase(session.strangerEntry);
    session.listedAsStranger = false;
  }
  session.authenticated = true;
  ++members;
  return true;
}

void LoopbackProxy::Impl::Left(Session& session) {
  std::lock_guard lock(mutex);
  if (session.authenticated) {
    --members;
  } else if (session.listedAsStranger) {
    strangers.erase(session.strangerEntry);
    session.listedAsStranger = false;
  }
}

void LoopbackProxy::Impl::Accept() {
  asio::io_context& loop = *loops[nextLoop];
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(loop, [this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (!ec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(*this, std::move(socket));
      Admit(session);
      asio::co_spawn(session->executor(), Session::Run(session), asio::detached);
      Accept();
      return;
    }
    // Out of descriptors and the like: back off briefly instead of spinning.
    auto pause = std::make_shared<asio::steady_timer>(*loops[0], std::chrono::milliseconds(50));
    pause->async_wait([this, pause](error_code) {
      if (acceptor->is_open()) Accept();
    });
  });
}

LoopbackProxy::LoopbackProxy(Interceptor& core, ProxyLimits limits, PagePolicy pages,
                             std::filesystem::path bootstrapFolder)
    : impl_(std::make_shared<Impl>(core, limits, std::move(pages), std::move(bootstrapFolder))) {}

LoopbackProxy::~LoopbackProxy() { Stop(); }

bool LoopbackProxy::Start() {
  if (impl_->running) return true;
  std::optional<std::string> secret = MakeProxySecret();
  if (!secret) return false;
  const unsigned threads = std::max(1u, impl_->limits.threads);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_1));
  }
  error_code ec;
  tcp::acceptor acceptor(*loops[0]);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && !os::ReserveAddressExclusively(static_cast<os::NativeSocket>(acceptor.native_handle())))
    return false;
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  impl_->secret = std::move(*secret);
  impl_->port = acceptor.local_endpoint().port();
  impl_->loops = std::move(loops);
  impl_->nextLoop = 0;
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->gate = std::make_shared<Gate>();
  impl_->Accept();
  try {
    for (auto& loop : impl_->loops) {
      // A loop without a connection yet must not run out of work and end.
      impl_->threads.emplace_back([loop = loop.get()] {
        auto busy = asio::make_work_guard(*loop);
        loop->run();
      });
    }
  } catch (const std::system_error&) {
    impl_->running = true;
    Stop();
    return false;
  }
  impl_->running = true;
  return true;
}

void LoopbackProxy::Stop() {
  if (!impl_->running) return;
  {
    std::lock_guard lock(impl_->gate->mutex);
    impl_->gate->open = false;
  }
  for (auto& loop : impl_->loops) loop->stop();
  for (std::thread& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->acceptor.reset();
  // Destroying the loops destroys every suspended session, and with it every socket. A loop's
  // handlers hold sessions of that loop only, so the order does not matter.
  for (auto& loop : impl_->loops) loop.reset();
  impl_->loops.clear();
  impl_->running = false;
}

std::string LoopbackProxy::ProxyUrl() const {
  return "http://lumen:" + impl_->secret + "@127.0.0.1:" + std::to_string(impl_->port);
}

unsigned short LoopbackProxy::Port() const { return impl_->port; }

}  // namespace lumen::net
