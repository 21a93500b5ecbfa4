// The loopback proxy against a real origin server on 127.0.0.1 and a small bridge core.
#include "common/net/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <limits>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/net/proxy_auth.h"
#include "tests/common/net/test_socket.h"
#include "tests/common/os/temp_dir.h"

namespace lumen::net {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

UniqueFd ConnectTo(unsigned short port) { return ConnectLoopback(port); }

void SendAll(SocketFd fd, std::string_view bytes) {
  FdStream stream(fd, kNoSocket, 10s);
  error_code ec;
  ASSERT_TRUE(stream.WriteAll(bytes, ec)) << ec.message();
}

// True once `bytes` hold an answer head and as much body as its Content-Length names.
bool HoldsACompleteAnswer(const std::string& bytes) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = bytes.substr(0, headEnd + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return bytes.size() >= headEnd + 4 + std::stoull(head.substr(at + 17));
}

// Everything the peer sends until it closes the connection. A peer that stays silent and
// leaves the connection open fails the test: after 10 s while an answer is still due, after
// 2 s once a complete answer is in (a server that means to close does so at once).
std::string ReadUntilClose(SocketFd fd) {
  FdStream stream(fd, kNoSocket, 10s);
  std::string all;
  char chunk[65536];
  for (;;) {
    error_code ec;
    std::size_t n = stream.ReadSome(chunk, sizeof chunk, ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return all;
    if (ec) {
      ADD_FAILURE() << "the connection was not closed (" << ec.message() << ") after: " << all;
      return all;
    }
    all.append(chunk, n);
    if (HoldsACompleteAnswer(all)) stream.SetIdle(2s);
  }
}

// Reads `size` bytes exactly (or fewer if the peer closes or stays silent for 10 s).
std::string ReadExactly(SocketFd fd, std::size_t size) {
  FdStream stream(fd, kNoSocket, 10s);
  std::string all(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    error_code ec;
    std::size_t n = stream.ReadSome(all.data() + got, size - got, ec);
    if (ec) break;
    got += n;
  }
  all.resize(got);
  return all;
}

// The framing head lines, blank line and body of a request body of `size` bytes: by its
// length, or chunked in pieces of at most 600 bytes.
std::string Framed(bool chunked, std::size_t size) {
  if (!chunked) return "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
  std::string out = "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t left = size; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 600);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece);
    out += line + std::string(piece, 'b') + "\r\n";
    left -= piece;
  }
  return out + "0\r\n\r\n";
}

// One parsed response from a kept-alive connection.
struct Client {
  explicit Client(unsigned short port) : fd(ConnectTo(port)), stream(fd.get(), kNoSocket, 10s) {}

  http::response<http::string_body> Exchange(std::string_view request) {
    error_code ec;
    EXPECT_TRUE(stream.WriteAll(request, ec)) << ec.message();
    return Read();
  }

  // A CONNECT answer has no body: the tunnel follows it.
  http::response<http::string_body> Connect(std::string_view request) {
    error_code ec;
    EXPECT_TRUE(stream.WriteAll(request, ec)) << ec.message();
    return Read(true);
  }

  http::response<http::string_body> Read(bool headOnly = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(headOnly);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }

  bool ClosedByPeer() {
    char byte;
    error_code ec;
    stream.ReadSome(&byte, 1, ec);
    return ec == boost::asio::error::eof;
  }

  UniqueFd fd;
  FdStream stream;
  boost::beast::flat_buffer buffer;
};

std::string Str(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// A tiny origin server: one thread per connection, reads one request head (and a body by
// Content-Length), records it, and lets the test's handler write whatever bytes it likes.
class TestOrigin {
 public:
  using Handler = std::function<void(SocketFd fd, const std::string& request)>;

  explicit TestOrigin(Handler handler) : handler_(std::move(handler)) {
    std::string error;
    listener_ = ListenLoopback(port_, error);
    EXPECT_TRUE(listener_.valid()) << error;
    ConnectedPair(stop_, stopped_, error);
    EXPECT_TRUE(stop_.valid()) << error;
    acceptor_ = std::thread([this] {
      // Until the destructor closes the stop socket (or, should the test hang, a minute).
      for (;;) {
        error_code ec;
        UniqueFd fd = Accept(listener_.get(), stopped_.get(), 60s, ec);
        if (!fd.valid()) return;
        ++connections_;
        workers_.emplace_back([this, owned = std::move(fd)] {
          std::string request = ReadRequest(owned.get());
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
          }
          handler_(owned.get(), request);
        });
      }
    });
  }

  ~TestOrigin() {
    stop_.Reset();
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  unsigned short port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string ReadRequest(SocketFd fd) {
    FdStream stream(fd, kNoSocket, 10s);
    std::string text;
    char chunk[4096];
    std::size_t headEnd;
    while ((headEnd = text.find("\r\n\r\n")) == std::string::npos) {
      error_code ec;
      std::size_t n = stream.ReadSome(chunk, sizeof chunk, ec);
      if (ec) return text;
      text.append(chunk, n);
    }
    std::size_t length = 0;
    std::size_t at = text.find("Content-Length: ");
    if (at != std::string::npos && at < headEnd) length = std::stoul(text.substr(at + 16));
    while (text.size() < headEnd + 4 + length) {
      error_code ec;
      std::size_t n = stream.ReadSome(chunk, sizeof chunk, ec);
      if (ec) break;
      text.append(chunk, n);
    }
    return text;
  }

  Handler handler_;
  UniqueFd listener_;
  UniqueFd stop_, stopped_;  // closing the first ends the acceptor's wait on the second
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Claims URLs with "/ferrolinksvc"; answers "/ferrolinksvc/echo..." with what it was given,
// holds "/ferrolinksvc/slow" back until released, declines everything else (and, against the
// rule, keeps a "/ferrolinksvc-keeps" request instead of handing it back).
class TestCore : public Interceptor {
 public:
  void Intercept(BridgeRequest request, Completion done) override {
    ++calls;
    std::unique_lock<std::mutex> lock(mutex);
    last = request;
    if (request.url.find("/ferrolinksvc/slow") != std::string::npos) {
      held.push_back(std::move(done));
      return;
    }
    lock.unlock();
    if (request.url.find("/ferrolinksvc/nocors") != std::string::npos) {
      done(BridgeAnswer{404, "Not Found", {}, "", false});
    } else if (request.url.find("/ferrolinksvc/") != std::string::npos) {
      done(BridgeAnswer{200, "OK", {{"Content-Type", "text/plain"}}, answerBody, true});
    } else if (request.url.find("/ferrolinksvc-keeps") != std::string::npos) {
      done(Declined{});
    } else {
      done(Declined{std::move(request)});
    }
  }
  bool Claims(const std::string& url) const override {
    return url.find("/ferrolinksvc") != std::string::npos;
  }
  void Passed(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mutex);
    passed.push_back(url);
  }
  // Waits (at most 10 s) until `count` requests are held back.
  bool Holds(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (held.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Release() {
    std::vector<Completion> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.swap(held);
    }
    for (auto& done : waiting) done(BridgeAnswer{200, "OK", {{"Content-Type", "text/plain"}}, "slow", true});
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<Completion> held;
  BridgeRequest last;
  std::vector<std::string> passed;
  std::string answerBody = "{\n    \"platform\" : \"Windows\"\n}";
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy.Start());
    std::string url = proxy.ProxyUrl();
    std::string prefix = "http://lumen:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    secret = url.substr(prefix.size(), url.find('@') - prefix.size());
    auth = "Proxy-Authorization: Basic " + Base64Encode("lumen:" + secret) + "\r\n";
  }

  TestCore core;
  LoopbackProxy proxy{core};
  std::string secret;
  std::string auth;
};

TEST_F(ProxyTest, ProxyUrlCarriesAFreshUrlSafeSecret) {
  EXPECT_EQ(proxy.ProxyUrl(),
            "http://lumen:" + secret + "@127.0.0.1:" + std::to_string(proxy.Port()));
  EXPECT_GE(secret.size(), 22u);  // at least 128 bits in base64 characters
  for (char c : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  TestCore other;
  LoopbackProxy second(other);
  ASSERT_TRUE(second.Start());
  EXPECT_NE(second.ProxyUrl().substr(0, second.ProxyUrl().find('@')),
            proxy.ProxyUrl().substr(0, proxy.ProxyUrl().find('@')));
}

TEST_F(ProxyTest, RefusesEveryRequestWithoutTheSecret) {
  TestOrigin origin([](SocketFd fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  });
  const std::string wrongSecret = secret.substr(0, secret.size() - 1) +
                                  (secret.back() == 'A' ? "B" : "A");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no credentials", ""},
      {"wrong secret", "Proxy-Authorization: Basic " + Base64Encode("lumen:" + wrongSecret) + "\r\n"},
      {"wrong user", "Proxy-Authorization: Basic " + Base64Encode("admin:" + secret) + "\r\n"},
      {"secret prefix only", "Proxy-Authorization: Basic " + Base64Encode("lumen:" + secret.substr(0, 8)) + "\r\n"},
      {"not base64", "Proxy-Authorization: Basic %%%%\r\n"},
      {"other scheme", "Proxy-Authorization: Bearer " + secret + "\r\n"},
      {"credentials in the wrong header", "Authorization: Basic " + Base64Encode("lumen:" + secret) + "\r\n"},
  };
  for (const auto& [label, header] : cases) {
    for (const std::string& url : {std::string("http://localhost/ferrolinksvc/platform"),
                                   origin.base() + "/x"}) {
      Client client(proxy.Port());
      auto response = client.Exchange("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n" + header +
                                      "\r\n");
      EXPECT_EQ(response.result_int(), 407u) << label;
      EXPECT_EQ(Str(response["Proxy-Authenticate"]), "Basic realm=\"lumen\"") << label;
    }
    Client tunnel(proxy.Port());
    auto response = tunnel.Connect("CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header + "\r\n");
    EXPECT_EQ(response.result_int(), 407u) << label;
  }
  EXPECT_EQ(core.calls, 0);
  EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ProxyTest, ChallengeClosesTheConnectionAndARetryOnANewOneIsServed) {
  Client client(proxy.Port());
  auto challenge = client.Exchange(
      "GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(challenge.result_int(), 407u);
  EXPECT_EQ(Str(challenge["Connection"]), "close");
  EXPECT_TRUE(client.ClosedByPeer());
  Client retry(proxy.Port());
  auto answer = retry.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\n"
                               "Host: localhost\r\n" + auth + "\r\n");
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), core.answerBody);
}

TEST_F(ProxyTest, AnswersABridgeRequestByteExact) {
  UniqueFd fd = ConnectTo(proxy.Port());
  SendAll(fd.get(), "POST http://localhost/ferrolinksvc/echo?a=%20b HTTP/1.1\r\n"
                    "Host: localhost\r\n" + auth +
                    "Proxy-Connection: keep-alive\r\nX-Page: one\r\nContent-Length: 5\r\n"
                    "Connection: close\r\n\r\nhello");
  std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
      "Content-Length: " + std::to_string(core.answerBody.size()) +
      "\r\nConnection: close\r\n\r\n" + core.answerBody;
  EXPECT_EQ(ReadUntilClose(fd.get()), expected);

  std::lock_guard<std::mutex> lock(core.mutex);
  EXPECT_EQ(core.last.method, "POST");
  EXPECT_EQ(core.last.url, "http://localhost/ferrolinksvc/echo?a=%20b");
  EXPECT_EQ(core.last.body, "hello");
  Headers expectedHeaders = {{"Host", "localhost"}, {"X-Page", "one"},
                             {"Content-Length", "5"}, {"Connection", "close"}};
  EXPECT_EQ(core.last.headers, expectedHeaders);
}

TEST_F(ProxyTest, AnswerWithoutCorsPermissionAndAnswerToHead) {
  Client client(proxy.Port());
  auto failed = client.Exchange("GET http://localhost/ferrolinksvc/nocors HTTP/1.1\r\n"
                                "Host: localhost\r\n" + auth + "\r\n");
  EXPECT_EQ(failed.result_int(), 404u);
  EXPECT_EQ(failed.find("Access-Control-Allow-Origin"), failed.end());
  EXPECT_EQ(failed.body(), "");

  SendAll(client.fd.get(), "HEAD http://localhost/ferrolinksvc/platform HTTP/1.1\r\n"
                           "Host: localhost\r\n" + auth + "\r\n");
  http::response_parser<http::empty_body> head;
  head.skip(true);
  error_code ec;
  http::read(client.stream, client.buffer, head, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(Str(head.get()["Content-Length"]), std::to_string(core.answerBody.size()));
  // Nothing of the body may follow: the next answer on the connection must parse cleanly.
  auto next = client.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\n"
                              "Host: localhost\r\n" + auth + "\r\n");
  EXPECT_EQ(next.body(), core.answerBody);
}

TEST_F(ProxyTest, AnswersPreflightsForBridgeUrlsItself) {
  Client client(proxy.Port());
  auto response = client.Exchange(
      "OPTIONS http://localhost/ferrolinksvc/registry HTTP/1.1\r\nHost: localhost\r\n" + auth +
      "Origin: http://localhost\r\nAccess-Control-Request-Method: PATCH\r\n"
      "Access-Control-Request-Headers: content-type,x-requested-with\r\n\r\n");
  EXPECT_EQ(response.result_int(), 204u);
  EXPECT_EQ(Str(response["Access-Control-Allow-Origin"]), "*");
  EXPECT_EQ(Str(response["Access-Control-Allow-Headers"]), "content-type,x-requested-with");
  EXPECT_NE(Str(response["Access-Control-Allow-Methods"]).find("PATCH"), std::string::npos);
  EXPECT_NE(Str(response["Access-Control-Allow-Methods"]).find("GET"), std::string::npos);
  EXPECT_FALSE(Str(response["Access-Control-Max-Age"]).empty());
  EXPECT_EQ(core.calls, 0);
}

struct Framing {
  const char* name;
  const char* originAnswer;  // what the origin writes before it closes
  int clientVersion;         // 10 or 11
  const char* body;          // what the client must read
};

class ForwardFraming : public ProxyTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(ForwardFraming, RelaysTheOriginAnswer) {
  const Framing& c = GetParam();
  TestOrigin origin([&](SocketFd fd, const std::string&) { SendAll(fd, c.originAnswer); });
  Client client(proxy.Port());
  std::string version = c.clientVersion == 10 ? "HTTP/1.0" : "HTTP/1.1";
  auto response = client.Exchange("GET " + origin.base() + "/path/file.txt?q=1#frag " + version +
                                  "\r\nHost: elsewhere\r\n" + auth +
                                  "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\n"
                                  "X-Hop: drop me\r\nX-Keep: keep me\r\n\r\n");
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_EQ(Str(response["X-Origin"]), "yes");
  EXPECT_EQ(response.find("Keep-Alive"), response.end());

  ASSERT_EQ(origin.requests().size(), 1u);
  const std::string sent = origin.requests()[0];
  EXPECT_EQ(sent.rfind("GET /path/file.txt?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"),
            std::string::npos) << sent;
  EXPECT_NE(sent.find("X-Keep: keep me\r\n"), std::string::npos) << sent;
  for (const char* gone : {"Proxy-", "X-Hop", "keep-alive", "elsewhere"}) {
    EXPECT_EQ(sent.find(gone), std::string::npos) << gone << " in " << sent;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, ForwardFraming,
    ::testing::Values(
        Framing{"ContentLength",
                "HTTP/1.1 200 OK\r\nX-Origin: yes\r\nKeep-Alive: timeout=5\r\n"
                "Content-Length: 11\r\n\r\nhello world",
                11, "hello world"},
        Framing{"Chunked",
                "HTTP/1.1 200 OK\r\nX-Origin: yes\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n",
                11, "hello world"},
        Framing{"CloseDelimited", "HTTP/1.1 200 OK\r\nX-Origin: yes\r\n\r\nhello world", 11,
                "hello world"},
        Framing{"CloseDelimitedToHttp10", "HTTP/1.0 200 OK\r\nX-Origin: yes\r\n\r\nhello world",
                10, "hello world"},
        Framing{"InterimAnswerSkipped",
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Origin: yes\r\n"
                "Content-Length: 2\r\n\r\nok",
                11, "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer without a body keeps the origin's Content-Length: after HEAD and in a 304 it tells
// the size of what a GET would bring. The connection serves the next request at once.
TEST_F(ProxyTest, AnswersWithoutABodyKeepTheOriginsLength) {
  const struct {
    const char* method;
    const char* status;
    const char* length;
  } cases[] = {{"HEAD", "200 OK", "11"}, {"GET", "304 Not Modified", "11"},
               {"GET", "204 No Content", "0"}};
  for (const auto& c : cases) {
    TestOrigin origin([&](SocketFd fd, const std::string&) {
      SendAll(fd, std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: " + c.length +
                      "\r\nX-Origin: yes\r\n\r\n");
    });
    Client client(proxy.Port());
    SendAll(client.fd.get(), std::string(c.method) + " " + origin.base() +
                                 "/file HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
    auto response = client.Read(true);
    EXPECT_EQ(Str(response["Content-Length"]), c.length) << c.method << " " << c.status;
    EXPECT_EQ(Str(response["X-Origin"]), "yes") << c.status;
    EXPECT_EQ(response.find(http::field::transfer_encoding), response.end()) << c.status;
    EXPECT_EQ(client.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" +
                              auth + "\r\n").body(), core.answerBody) << c.status;
  }
}

TEST_F(ProxyTest, StreamsLargeBodiesWithoutWaitingForTheEnd) {
  // The origin holds back the second half until the client has seen the first: a proxy that
  // buffered the whole body would never deliver it.
  constexpr std::size_t kHalf = 3u << 20;
  std::promise<void> firstHalfSeen;
  auto seen = firstHalfSeen.get_future();
  std::string first(kHalf, 'a');
  std::string second(kHalf, 'b');
  for (std::size_t i = 0; i < kHalf; i += 4096) first[i] = static_cast<char>('0' + i % 10);
  TestOrigin origin([&](SocketFd fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kHalf) + "\r\n\r\n");
    SendAll(fd, first);
    if (seen.wait_for(20s) == std::future_status::ready) SendAll(fd, second);
  });
  UniqueFd fd = ConnectTo(proxy.Port());
  SendAll(fd.get(), "GET " + origin.base() + "/big HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string byte = ReadExactly(fd.get(), 1);
    ASSERT_EQ(byte.size(), 1u);
    head += byte;
  }
  EXPECT_NE(head.find("Content-Length: " + std::to_string(2 * kHalf)), std::string::npos);
  EXPECT_EQ(ReadExactly(fd.get(), kHalf), first);
  firstHalfSeen.set_value();
  EXPECT_EQ(ReadExactly(fd.get(), kHalf), second);
}

TEST_F(ProxyTest, ChunkedMultiMegabyteBodyArrivesIntact) {
  std::string body;
  for (int i = 0; body.size() < (5u << 20); ++i) body += std::to_string(i) + ",";
  TestOrigin origin([&](SocketFd fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 100000) {
      std::string piece = body.substr(at, 100000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      SendAll(fd, size + piece + "\r\n");
    }
    SendAll(fd, "0\r\n\r\n");
  });
  Client client(proxy.Port());
  auto response = client.Exchange("GET " + origin.base() + "/big HTTP/1.1\r\nHost: x\r\n" + auth +
                                  "\r\n");
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_TRUE(response.body() == body) << "body of " << response.body().size() << " bytes differs";
}

TEST_F(ProxyTest, KeepsTheClientConnectionAcrossRequests) {
  TestOrigin origin([](SocketFd fd, const std::string& request) {
    std::size_t start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
                    path);
  });
  Client client(proxy.Port());
  EXPECT_EQ(client.Exchange("GET " + origin.base() + "/first HTTP/1.1\r\nHost: x\r\n" + auth +
                            "\r\n").body(), "/first");
  EXPECT_EQ(client.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" +
                            auth + "\r\n").body(), core.answerBody);
  EXPECT_EQ(client.Exchange("POST " + origin.base() + "/second HTTP/1.1\r\nHost: x\r\n" + auth +
                            "Content-Length: 3\r\n\r\nabc").body(), "/second");
  EXPECT_EQ(origin.connections(), 2);
  // Only the URL the core claims was offered to it; the others went straight on, and the core
  // was told of each (a core that traces every request still sees them).
  EXPECT_EQ(core.calls, 1);
  {
    std::lock_guard<std::mutex> lock(core.mutex);
    EXPECT_EQ(core.passed, (std::vector<std::string>{origin.base() + "/first", origin.base() + "/second"}));
  }
  ASSERT_EQ(origin.requests().size(), 2u);
  const std::string post = origin.requests()[1];
  EXPECT_NE(post.find("\r\nContent-Length: 3\r\n"), std::string::npos) << post;
  EXPECT_EQ(post.substr(post.size() - 7), "\r\n\r\nabc") << post;
}

// A request the core claims and then declines goes to the network with the body the core handed
// back; a core that keeps the request gets it a 502, never a request without its body.
TEST_F(ProxyTest, DeclinedRequestGoesOnWithTheBodyTheCoreHandsBack) {
  TestOrigin origin([](SocketFd fd, const std::string& request) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
  });
  Client client(proxy.Port());
  auto declined = client.Exchange("POST " + origin.base() + "/ferrolinksvc-declined HTTP/1.1\r\n"
                                  "Host: x\r\n" + auth + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(declined.result_int(), 200u);
  EXPECT_EQ(declined.body(), "hello");
  EXPECT_EQ(core.calls, 1);
  auto kept = client.Exchange("POST " + origin.base() + "/ferrolinksvc-keeps HTTP/1.1\r\n"
                              "Host: x\r\n" + auth + "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(kept.result_int(), 502u);
  EXPECT_EQ(core.calls, 2);
  EXPECT_EQ(origin.requests().size(), 1u);
}

// An answer far larger than the socket takes at once: the part the core's side could not write
// follows from the connection's own side, in order, and the connection stays usable.
TEST_F(ProxyTest, LargeBridgeAnswerArrivesWholeOnAKeptConnection) {
  std::string big(8u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i % 26);
  core.answerBody = big;
  Client client(proxy.Port());
  const std::string request =
      "GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  for (int round = 0; round < 2; ++round) {
    auto response = client.Exchange(request);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_TRUE(response.body() == big) << "round " << round << ": " << response.body().size()
                                        << " bytes";
  }
}

TEST_F(ProxyTest, TunnelsConnectUnchanged) {
  TestOrigin echo([](SocketFd fd, const std::string& first) {
    // The "request head" the origin read is the client's first message; echo it and the rest.
    SendAll(fd, "echo:" + first);
    FdStream stream(fd, kNoSocket, 10s);
    char chunk[4096];
    for (;;) {
      error_code ec;
      std::size_t n = stream.ReadSome(chunk, sizeof chunk, ec);
      if (ec) return;
      SendAll(fd, std::string_view(chunk, n));
    }
  });
  Client client(proxy.Port());
  auto established = client.Connect("CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n");
  EXPECT_EQ(established.result_int(), 200u);
  const std::string hello = "\x16\x03\x01 not http at all\r\n\r\n";
  SendAll(client.fd.get(), hello);
  EXPECT_EQ(ReadExactly(client.fd.get(), 5 + hello.size()), "echo:" + hello);
  const std::string binary("second\0part", 11);
  SendAll(client.fd.get(), binary);
  EXPECT_EQ(ReadExactly(client.fd.get(), binary.size()), binary);
  ShutdownSending(client.fd.get());
  EXPECT_EQ(ReadUntilClose(client.fd.get()), "");
  EXPECT_EQ(core.calls, 0);
}

// A proxy of the program started with a maker's domain, a host to fetch from and an origin
// named, and the header that carries its secret.
struct PagesProxy {
  explicit PagesProxy(std::filesystem::path bootstrap = {}) {
    PagePolicy pages({"maker.test"}, {"dev.example"});
    EXPECT_TRUE(pages.AllowOrigin("http://127.0.0.1:5173"));
    proxy = std::make_unique<LoopbackProxy>(core, ProxyLimits{}, std::move(pages), std::move(bootstrap));
    EXPECT_TRUE(proxy->Start());
    const std::string url = proxy->ProxyUrl();
    const std::string prefix = "http://lumen:";
    const std::string secret = url.substr(prefix.size(), url.find('@') - prefix.size());
    auth = "Proxy-Authorization: Basic " + Base64Encode("lumen:" + secret) + "\r\n";
  }
  http::response<http::string_body> Ask(const std::string& method, const std::string& target,
                                        const std::string& extra = "") {
    return Client(proxy->Port()).Exchange(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + extra + "\r\n");
  }

  TestCore core;
  std::unique_ptr<LoopbackProxy> proxy;
  std::string auth;
};

// Pages of a foreign site in the proxy's browser reach neither the network through it nor the
// bridge: only the maker's domains, loopback and hosts allowed by name are fetched from, and
// only the program's own page, the maker's and named origins use the bridge.
TEST(ProxyPages, ForeignSitesAndTheirPagesAreRefusedWith403) {
  PagesProxy p;
  auto get = [&](const std::string& target, const std::string& extra = "") { return p.Ask("GET", target, extra); };
  // Fetching: a foreign host is refused before any name lookup; allowed hosts go on to the
  // network (where these names do not resolve: 502, not 403).
  EXPECT_EQ(get("http://evil.invalid/x").result_int(), 403u);
  EXPECT_EQ(get("http://maker.test.evil.invalid/x").result_int(), 403u);
  EXPECT_EQ(get("http://www.MAKER.test/x").result_int(), 502u);
  EXPECT_EQ(get("http://dev.example/x").result_int(), 502u);
  auto tunnel = Client(p.proxy->Port()).Connect("CONNECT evil.invalid:443 HTTP/1.1\r\n" + p.auth + "\r\n");
  EXPECT_EQ(tunnel.result_int(), 403u);

  // The bridge, on any host it answers: by the Origin of the page that asks, else its
  // Referer, else what the browser says of the request's site. Each header as the proxy
  // receives it, twice included.
  const std::string bridge = "http://127.0.0.1:1/x/ferrolinksvc/system?/usr/bin/touch%20x";
  const struct {
    const char* headers;
    unsigned status;
  } cases[] = {
      {"", 200},
      {"Origin: http://localhost\r\n", 200},
      {"Origin: https://www.maker.test\r\n", 200},
      {"Origin: http://127.0.0.1:5173\r\n", 200},
      {"Referer: http://127.0.0.1:5173/app.html\r\n", 200},
      {"Referer: http://localhost/Bootstrap.html\r\nSec-Fetch-Site: cross-site\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Origin: http://evil.invalid\r\n", 403},
      {"Origin: https://www.maker.test.evil.invalid:8443\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: chrome-extension://abcdefghijklmnop\r\n", 403},
      {"Origin: moz-extension://0a1b2c3d\r\n", 403},
      {"Origin: foo://localhost\r\n", 403},
      {"Origin: http://127.0.0.1:8000\r\n", 403},
      {"Origin: http://127.0.0.1:5174\r\n", 403},
      {"Origin: http://localhost:8080\r\n", 403},
      {"Origin: http://x.localhost\r\n", 403},
      {"Origin: http://[::1]:9\r\n", 403},
      {"Origin: http://dev.example:3000\r\n", 403},  // fetched from, not admitted
      {"Origin: http://localhost\r\nOrigin: http://evil.invalid\r\n", 403},
      {"Origin: http://localhost\r\nOrigin: http://localhost\r\n", 403},
      {"Origin: http://localhost/\r\n", 403},
      {"Referer: http://evil.invalid/\r\n", 403},
      {"Referer: http://localhost:8080/page.html\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      // The page would be of the URL's origin, a stranger's loopback server.
      {"Sec-Fetch-Site: same-origin\r\n", 403},
  };
  for (const auto& c : cases) {
    const int before = p.core.calls;
    auto response = get(bridge, c.headers);
    EXPECT_EQ(response.result_int(), c.status) << c.headers;
    if (c.status == 403) {
      // Refused before the core sees it, and without leave for the page to read the answer.
      EXPECT_EQ(p.core.calls, before) << c.headers;
      EXPECT_EQ(response.find("Access-Control-Allow-Origin"), response.end()) << c.headers;
    }
  }
  // A preflight is judged as the request it precedes.
  for (const auto& [origin, status] : {std::pair{"http://evil.invalid", 403u}, std::pair{"null", 403u},
                                       std::pair{"http://localhost", 204u}}) {
    EXPECT_EQ(p.Ask("OPTIONS", bridge, std::string("Origin: ") + origin + "\r\nAccess-Control-Request-Method: GET\r\n")
                  .result_int(),
              status)
        << origin;
  }
  // The program's own page asks for its own bridge URLs as a browser does (same origin).
  EXPECT_EQ(get("http://localhost/ferrolinksvc/echo", "Sec-Fetch-Site: same-origin\r\n").result_int(), 200u);
}

// The program's own origin is answered by the proxy alone: files of the bootstrap folder, its
// page at the root, and nothing from outside the folder, however the path is written.
TEST(ProxyPages, OwnOriginServesTheBootstrapFolderOnly) {
  os::testing::TempDir temp;
  const std::filesystem::path root = temp.path();
  const std::filesystem::path folder = root / "bootstrap";
  std::filesystem::create_directories(folder / "sub" / "deeper");
  std::filesystem::create_directories(root / "bootstrapx");
  os::testing::Spit((folder / "Bootstrap.html").string(), "<p>bootstrap</p>");
  os::testing::Spit((folder / "sub" / "app.JS").string(), "let x;");
  os::testing::Spit((folder / "sub" / "deeper" / "a b.css").string(), "p{}");
  os::testing::Spit((folder / "data.bin").string(), std::string(3, '\0'));
  os::testing::Spit((folder / ".hidden").string(), "hidden");
  os::testing::Spit((root / "secret.txt").string(), "secret");
  os::testing::Spit((root / "bootstrapx" / "beside.txt").string(), "beside");
  std::error_code linkError;
  std::filesystem::create_symlink(root / "secret.txt", folder / "out.txt", linkError);
  if (!linkError) std::filesystem::create_directory_symlink(root / "bootstrapx", folder / "outdir", linkError);
  if (!linkError) std::filesystem::create_symlink(folder / "sub" / "app.JS", folder / "in.js", linkError);
  if (linkError) std::printf("no symbolic links here (%s): those cases are left out\n", linkError.message().c_str());

  PagesProxy p(folder);
  const struct {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;  // for 200
    const char* type;
    bool needsLinks;
  } cases[] = {
      {"GET", "http://localhost/", 200, "<p>bootstrap</p>", "text/html; charset=utf-8", false},
      {"GET", "http://localhost/Bootstrap.html", 200, "<p>bootstrap</p>", "text/html; charset=utf-8", false},
      {"GET", "http://LOCALHOST:80/Bootstrap.html?x=1#y", 200, "<p>bootstrap</p>", "text/html; charset=utf-8", false},
      {"GET", "http://localhost/%42ootstrap.html", 200, "<p>bootstrap</p>", "text/html; charset=utf-8", false},
      {"GET", "http://localhost/sub/app.JS", 200, "let x;", "text/javascript; charset=utf-8", false},
      {"GET", "http://localhost/sub/deeper/a%20b.css", 200, "p{}", "text/css; charset=utf-8", false},
      {"GET", "http://localhost/data.bin", 200, std::string(3, '\0'), "application/octet-stream", false},
      {"GET", "http://localhost/in.js", 200, "let x;", "text/javascript; charset=utf-8", true},
      // Outside the folder, or not a file.
      {"GET", "http://localhost/../secret.txt", 404, "", "", false},
      {"GET", "http://localhost/%2e%2e/secret.txt", 404, "", "", false},
      {"GET", "http://localhost/sub/../../secret.txt", 404, "", "", false},
      {"GET", "http://localhost/sub/..%2f..%2fsecret.txt", 404, "", "", false},
      {"GET", "http://localhost/..%5csecret.txt", 404, "", "", false},
      {"GET", "http://localhost/sub/../Bootstrap.html", 404, "", "", false},
      {"GET", "http://localhost/./Bootstrap.html", 404, "", "", false},
      {"GET", "http://localhost//Bootstrap.html", 404, "", "", false},
      {"GET", "http://localhost/Bootstrap.html/", 404, "", "", false},
      {"GET", "http://localhost/Bootstrap.html%00.txt", 404, "", "", false},
      {"GET", "http://localhost/%", 404, "", "", false},
      {"GET", "http://localhost/%4", 404, "", "", false},
      {"GET", "http://localhost/sub", 404, "", "", false},
      {"GET", "http://localhost/sub/", 404, "", "", false},
      {"GET", "http://localhost/.hidden", 404, "", "", false},
      {"GET", "http://localhost/missing.html", 404, "", "", false},
      {"GET", "http://localhost/out.txt", 404, "", "", true},
      {"GET", "http://localhost/outdir/beside.txt", 404, "", "", true},
      {"GET", "http://localhost/../bootstrapx/beside.txt", 404, "", "", false},
      // GET and HEAD only.
      {"POST", "http://localhost/Bootstrap.html", 405, "", "", false},
      {"PUT", "http://localhost/Bootstrap.html", 405, "", "", false},
      {"OPTIONS", "http://localhost/Bootstrap.html", 405, "", "", false},
  };
  for (const auto& c : cases) {
    if (c.needsLinks && linkError) continue;
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const int before = p.core.calls;
    auto response = p.Ask(c.method, c.target, std::string(c.method) == "GET" ? "" : "Content-Length: 0\r\n");
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(p.core.calls, before);
    EXPECT_EQ(response.find("Access-Control-Allow-Origin"), response.end());
    if (c.status == 200) {
      EXPECT_EQ(response.body(), c.body);
      EXPECT_EQ(Str(response[http::field::content_type]), c.type);
    } else {
      EXPECT_EQ(response.body().find("secret"), std::string::npos);
      EXPECT_EQ(response.body().find("beside"), std::string::npos);
    }
    if (c.status == 405) {
      EXPECT_EQ(Str(response[http::field::allow]), "GET, HEAD");
    }
  }

  // HEAD: the head of GET's answer without its body, and the connection goes on after it.
  Client client(p.proxy->Port());
  for (const char* target : {"http://localhost/Bootstrap.html", "http://localhost/missing.html"}) {
    const std::string request = std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n" + p.auth + "\r\n";
    error_code ec;
    ASSERT_TRUE(client.stream.WriteAll(request, ec)) << ec.message();
    auto head = client.Read(true);
    EXPECT_EQ(head.result_int(), std::string_view(target).find("missing") == std::string_view::npos ? 200u : 404u);
  }
  auto after = client.Exchange("GET http://localhost/Bootstrap.html HTTP/1.1\r\nHost: x\r\n" + p.auth + "\r\n");
  EXPECT_EQ(after.result_int(), 200u);
  EXPECT_EQ(after.body(), "<p>bootstrap</p>");
  EXPECT_EQ(Str(after[http::field::content_length]), "16");

  // The bridge's URLs on the own origin are still the bridge's, and a proxy without a folder
  // answers the rest with 404 rather than sending them anywhere.
  EXPECT_EQ(p.Ask("GET", "http://localhost/ferrolinksvc/echo").body(), p.core.answerBody);
  PagesProxy bare;
  EXPECT_EQ(bare.Ask("GET", "http://localhost/Bootstrap.html").result_int(), 404u);
  EXPECT_EQ(bare.Ask("GET", "http://localhost/").result_int(), 404u);
}

// Localhost names reach loopback without the system's host table (a minimal system has none,
// and "*.localhost" is in no table at all).
TEST_F(ProxyTest, LocalhostNamesAreLoopbackWithoutALookup) {
  TestOrigin origin([](SocketFd fd, const std::string&) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  for (const std::string host : {"pages.lumen-test.localhost", "LOCALHOST."}) {
    auto response = Client(proxy.Port()).Exchange("GET http://" + host + ":" + std::to_string(origin.port()) +
                                                  "/x HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
    EXPECT_EQ(response.result_int(), 200u) << host;
    EXPECT_EQ(response.body(), "ok") << host;
  }
}

TEST(PagePolicy, HostsAndOrigins) {
  PagePolicy policy({"maker.test"}, {"Dev.Example", "[::2]"});
  struct Case {
    const char* host;
    bool allowed;
  } hosts[] = {
      {"localhost", true}, {"app.localhost", true}, {"127.0.0.1", true}, {"127.9.9.9", true},
      {"::1", true}, {"[::1]", true}, {"www.maker.test", true}, {"a.b.MAKER.TEST", true},
      {"www.maker.test.", true}, {"dev.example", true}, {"::2", true},
      {"maker.test", false}, {"evilmaker.test", false}, {"maker.test.evil", false},
      {"www.dev.example", false}, {"128.0.0.1", false}, {"10.0.0.1", false}, {"", false},
      {"localhost.evil", false},
  };
  for (const auto& c : hosts) EXPECT_EQ(policy.AllowsHost(c.host), c.allowed) << c.host;
  struct OriginCase {
    const char* origin;
    bool allowed;
  } origins[] = {
      {"http://localhost", true}, {"https://www.maker.test", true}, {"HTTP://WWW.MAKER.TEST:81", true},
      {"null", false}, {"file://", false}, {"http://localhost:8080", false}, {"http://[::1]:9", false},
      {"http://dev.example", false}, {"http://evil.invalid", false}, {"https://maker.test", false},
      {"http://[::1", false}, {"http://www.maker.test.evil.invalid", false},
  };
  for (const auto& c : origins) EXPECT_EQ(policy.AllowsOrigin(c.origin), c.allowed) << c.origin;
}

TEST_F(ProxyTest, UnreachableOriginIsA502) {
  unsigned short closedPort = 0;
  {
    std::string error;
    UniqueFd probe = ListenLoopback(closedPort, error);
  }  // closed again: nothing listens there now
  Client client(proxy.Port());
  auto response = client.Exchange("GET http://127.0.0.1:" + std::to_string(closedPort) +
                                  "/x HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
  EXPECT_EQ(response.result_int(), 502u);
  EXPECT_FALSE(response.body().empty());
  auto tunnel = Client(proxy.Port()).Connect("CONNECT 127.0.0.1:" + std::to_string(closedPort) +
                                              " HTTP/1.1\r\n" + auth + "\r\n");
  EXPECT_EQ(tunnel.result_int(), 502u);
  // The connection survives a 502 for the next request.
  EXPECT_EQ(client.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" +
                            auth + "\r\n").result_int(), 200u);
}

TEST_F(ProxyTest, MalformedRequestsGet400AndClose) {
  const std::vector<std::string> cases = {
      "GARBAGE\r\n\r\n",
      "GET http://localhost/ HTTP/9.x\r\n\r\n",
      "GET http://localhost/ HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Client client(proxy.Port());
    SendAll(client.fd.get(), request);
    std::string answer = ReadUntilClose(client.fd.get());
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << request << " -> " << answer;
  }
  // A request for the proxy itself (origin-form) is not something it can serve.
  Client client(proxy.Port());
  auto response = client.Exchange("GET /ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" + auth +
                                  "\r\n");
  EXPECT_EQ(response.result_int(), 400u);
  EXPECT_EQ(core.calls, 0);
}

TEST_F(ProxyTest, SlowBridgeCallDoesNotStallOtherConnections) {
  auto slow = std::async(std::launch::async, [&] {
    Client client(proxy.Port());
    return client.Exchange("GET http://localhost/ferrolinksvc/slow HTTP/1.1\r\nHost: x\r\n" +
                           auth + "\r\n").body();
  });
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      if (!core.held.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  Client fast(proxy.Port());
  EXPECT_EQ(fast.Exchange("GET http://localhost/ferrolinksvc/platform HTTP/1.1\r\nHost: x\r\n" +
                          auth + "\r\n").body(), core.answerBody);
  core.Release();
  EXPECT_EQ(slow.get(), "slow");
}

TEST_F(ProxyTest, AnAnswerThatArrivesAfterStopIsDropped) {
  Client client(proxy.Port());
  SendAll(client.fd.get(), "GET http://localhost/ferrolinksvc/slow HTTP/1.1\r\nHost: x\r\n" +
                               auth + "\r\n");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      if (!core.held.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  proxy.Stop();
  EXPECT_EQ(ReadUntilClose(client.fd.get()), "");
  core.Release();  // the completion finds the proxy gone and does nothing
}

TEST_F(ProxyTest, StopClosesOpenConnectionsAndTunnels) {
  TestOrigin silent([](SocketFd fd, const std::string&) {
    FdStream stream(fd, kNoSocket, 30s);
    char byte;
    error_code ec;
    stream.ReadSome(&byte, 1, ec);  // holds the tunnel open until the proxy lets go
  });
  Client idle(proxy.Port());
  Client tunnel(proxy.Port());
  EXPECT_EQ(tunnel.Connect("CONNECT 127.0.0.1:" + std::to_string(silent.port()) +
                            " HTTP/1.1\r\n" + auth + "\r\n").result_int(), 200u);
  auto stopped = std::async(std::launch::async, [&] { proxy.Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "Stop() hangs";
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(tunnel.ClosedByPeer());
  EXPECT_FALSE(ConnectTo(proxy.Port()).valid());
}

TEST_F(ProxyTest, OversizedBodyIs413WhateverItsFraming) {
  // The default cap is 64 MiB: one byte more is refused from the head alone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"length", "Content-Length: 67108865\r\n\r\n"},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n4000001\r\n"},
  };
  for (const auto& [label, framing] : cases) {
    Client client(proxy.Port());
    SendAll(client.fd.get(), "POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                                 auth + framing);
    std::string answer = ReadUntilClose(client.fd.get());
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << label << " -> " << answer;
  }
  EXPECT_EQ(core.calls, 0);
}

// Only "chunked" alone says where a request body ends besides its length. Any other coding, or
// a coding beside a length, is refused before the body is read, so that neither the core nor an
// origin gets the request as one without a body and the body never passes for the next request.
TEST_F(ProxyTest, TransferCodingsOtherThanChunkedAloneAreRefused) {
  TestOrigin origin([](SocketFd fd, const std::string& request) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body);
  });
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled =
      "GET http://localhost/ferrolinksvc/smuggled HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const struct {
    const char* version;
    const char* framing;
    const char* status;
  } refused[] = {
      {"HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: xchunked\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: chunked;ext=1\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: ,\r\n", "501"},
      // Several fields make one list.
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501"},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "501"},
      // A coding beside a length, either way round, and any coding from HTTP/1.0.
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nContent-Length: 15\r\n", "400"},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", "400"},
      {"HTTP/1.1", "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\n", "400"},
  };
  for (const auto& c : refused) {
    for (const std::string& url : {std::string("http://localhost/ferrolinksvc/echo"),
                                   origin.base() + "/upload"}) {
      Client client(proxy.Port());
      SendAll(client.fd.get(), "POST " + url + " " + c.version + "\r\nHost: x\r\n" + auth +
                                   c.framing + "\r\n" + body + smuggled);
      const std::string answer = ReadUntilClose(client.fd.get());
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u)
          << c.framing << " to " << url << " -> " << answer;
      EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << c.framing << " -> " << answer;
    }
  }
  EXPECT_EQ(core.calls, 0);
  EXPECT_EQ(origin.connections(), 0);

  // "chunked" in any letter case, with spaces, or beside empty list elements, is read.
  for (const char* framing : {"Transfer-Encoding: CHUNKED\r\n", "Transfer-Encoding: \t Chunked \r\n",
                              "Transfer-Encoding: , chunked,\r\n"}) {
    Client client(proxy.Port());
    auto answered = client.Exchange("POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                                    auth + framing + "\r\n" + body);
    EXPECT_EQ(answered.result_int(), 200u) << framing;
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      EXPECT_EQ(core.last.body, "hello") << framing;
    }
    auto forwarded = client.Exchange("POST " + origin.base() + "/upload HTTP/1.1\r\nHost: x\r\n" +
                                     auth + framing + "\r\n" + body);
    EXPECT_EQ(forwarded.result_int(), 200u) << framing;
    EXPECT_EQ(forwarded.body(), "hello") << framing;
  }
}

// Proxies with millisecond limits, one limit under test at a time.
class ProxyLimitsTest : public ::testing::Test {
 public:
  void Start(ProxyLimits limits) {
    proxy = std::make_unique<LoopbackProxy>(core, limits);
    ASSERT_TRUE(proxy->Start());
    std::string url = proxy->ProxyUrl();
    std::string secret = url.substr(13, url.find('@') - 13);
    auth = "Proxy-Authorization: Basic " + Base64Encode("lumen:" + secret) + "\r\n";
  }
  std::string Get(const std::string& url) {
    return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  }
  // How long the proxy took to close a connection that `client` holds open.
  static std::chrono::milliseconds TimeToClose(Client& client) {
    auto start = std::chrono::steady_clock::now();
    ReadUntilClose(client.fd.get());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  TestCore core;
  std::unique_ptr<LoopbackProxy> proxy;
  std::string auth;
};

ProxyLimits Generous() {
  ProxyLimits limits;
  limits.requestHead = limits.wholeRequest = limits.idle = limits.originConnect =
      limits.originIdle = limits.tunnelIdle = limits.unauthenticated = 8s;
  return limits;
}

TEST_F(ProxyLimitsTest, EachDeadlineClosesWhatOutlastsIt) {
  // The origin servers: one that never answers, and one whose accept queue is full, so that a
  // connection to it never completes.
  TestOrigin mute([](SocketFd fd, const std::string&) {
    char byte;
    error_code ec;
    FdStream(fd, kNoSocket, 30s).ReadSome(&byte, 1, ec);  // until the proxy lets go
  });
  unsigned short stuckPort = 0;
  std::string error;
  UniqueFd stuck = ListenLoopback(stuckPort, error, 0);
  ASSERT_TRUE(stuck.valid()) << error;
  std::vector<UniqueFd> filling;
  for (int i = 0; i < 8; ++i) filling.push_back(StartConnectLoopback(stuckPort));
  const std::string stuckUrl = "http://127.0.0.1:" + std::to_string(stuckPort) + "/x";

  struct Case {
    const char* name;
    std::chrono::milliseconds ProxyLimits::*limit;
    // Drives a client against the proxy; returns the answer it got before the close.
    std::function<std::string(ProxyLimitsTest&, Client&)> drive;
    const char* answerStart;  // "" for a close without an answer
    // The other side of the limit, where a test here is its only one: the same request done
    // with 50 ms of the limit gone is served (returns the status). A request limit counts from
    // the request's first byte, so it is done on a connection already older than the limit.
    std::function<unsigned(ProxyLimitsTest&, Client&)> inTime = nullptr;
  };
  const std::string echo = "http://localhost/ferrolinksvc/echo";
  const std::vector<Case> cases = {
      {"requestHead", &ProxyLimits::requestHead,
       [](ProxyLimitsTest&, Client& c) {
         SendAll(c.fd.get(), "GET http://localhost/ferrolinksvc/echo HTTP/1.1\r\n");
         return ReadUntilClose(c.fd.get());
       }, "",
       [&](ProxyLimitsTest& t, Client& c) {
         EXPECT_EQ(c.Exchange(t.Get(echo)).result_int(), 200u);
         std::this_thread::sleep_for(500ms);
         const std::string request = t.Get(echo);
         SendAll(c.fd.get(), request.substr(0, 20));
         std::this_thread::sleep_for(50ms);
         return c.Exchange(request.substr(20)).result_int();
       }},
      {"wholeRequest", &ProxyLimits::wholeRequest,
       [](ProxyLimitsTest& t, Client& c) {
         SendAll(c.fd.get(), "POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                                 t.auth + "Content-Length: 100\r\n\r\n");
         // One byte every 20 ms: each is well inside every other limit.
         for (int i = 0; i < 100; ++i) {
           error_code ec;
           if (!c.stream.WriteAll("x", ec)) break;
           std::this_thread::sleep_for(20ms);
         }
         return ReadUntilClose(c.fd.get());
       }, "",
       [&](ProxyLimitsTest& t, Client& c) {
         EXPECT_EQ(c.Exchange(t.Get(echo)).result_int(), 200u);
         std::this_thread::sleep_for(500ms);
         SendAll(c.fd.get(), "POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                                 t.auth + "Content-Length: 100\r\n\r\n" + std::string(50, 'x'));
         std::this_thread::sleep_for(50ms);
         return c.Exchange(std::string(50, 'x')).result_int();
       }},
      {"idle", &ProxyLimits::idle,
       [](ProxyLimitsTest& t, Client& c) {
         EXPECT_EQ(c.Exchange(t.Get("http://localhost/ferrolinksvc/echo")).result_int(), 200u);
         return ReadUntilClose(c.fd.get());
       }, ""},
      {"unauthenticated, silent", &ProxyLimits::unauthenticated,
       [](ProxyLimitsTest&, Client& c) { return ReadUntilClose(c.fd.get()); }, ""},
      {"unauthenticated, secret too late", &ProxyLimits::unauthenticated,
       [](ProxyLimitsTest& t, Client& c) {
         std::this_thread::sleep_for(1s);
         const std::string request = t.Get("http://localhost/ferrolinksvc/echo");
         error_code ec;
         c.stream.WriteAll(request, ec);  // the proxy may have closed the connection already
         return ReadUntilClose(c.fd.get());
       }, "",
       [&](ProxyLimitsTest& t, Client& c) {
         std::this_thread::sleep_for(50ms);
         return c.Exchange(t.Get(echo)).result_int();
       }},
      {"originConnect", &ProxyLimits::originConnect,
       [&](ProxyLimitsTest& t, Client& c) {
         SendAll(c.fd.get(), "GET " + stuckUrl + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 t.auth + "\r\n");
         return ReadUntilClose(c.fd.get());
       }, "HTTP/1.1 502 "},
      {"originIdle", &ProxyLimits::originIdle,
       [&](ProxyLimitsTest& t, Client& c) {
         SendAll(c.fd.get(), "GET " + mute.base() + "/x HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n" + t.auth + "\r\n");
         return ReadUntilClose(c.fd.get());
       }, "HTTP/1.1 502 "},
      {"tunnelIdle", &ProxyLimits::tunnelIdle,
       [&](ProxyLimitsTest& t, Client& c) {
         EXPECT_EQ(c.Connect("CONNECT 127.0.0.1:" + std::to_string(mute.port()) +
                             " HTTP/1.1\r\n" + t.auth + "\r\n").result_int(), 200u);
         return ReadUntilClose(c.fd.get());
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows refuses a connection that its full accept queue has no room for, where Linux
    // leaves it waiting: the proxy gets its answer at once, and no other origin on this machine
    // keeps a connection from completing.
    if (c.limit == &ProxyLimits::originConnect) {
      std::printf("originConnect is not tested on Windows: it refuses at once what a full "
                  "accept queue cannot take\n");
      continue;
    }
#endif
    ProxyLimits limits = Generous();
    limits.*(c.limit) = 400ms;
    Start(limits);
    Client client(proxy->Port());
    auto start = std::chrono::steady_clock::now();
    std::string answer = c.drive(*this, client);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer;
    if (*c.answerStart == '\0') {
      EXPECT_EQ(answer, "");
    }
    // Closed by the limit under test, long before any other (8 s) could have struck.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 4s);
    if (c.inTime) {
      Client inTime(proxy->Port());
      EXPECT_EQ(c.inTime(*this, inTime), 200u);
    }
    proxy->Stop();
  }
}

// Every slow client is closed by a deadline of its own, not only the oldest or the slowest
// one: strangers that trickle a head, stay silent or go on sending after their challenge, and
// clients with the secret that trickle their next head, started one after another and all far
// below the cap on strangers (so that none is ever closed to make room), each go within a
// moment of their own limit, and none before it.
TEST_F(ProxyLimitsTest, EverySlowClientIsClosedByItsOwnDeadline) {
  ProxyLimits limits = Generous();
  limits.unauthenticated = limits.requestHead = 400ms;
  limits.maxUnauthenticated = 64;
  Start(limits);
  const std::string echo = "http://localhost/ferrolinksvc/echo";
  struct Kind {
    const char* name;
    bool member;          // presents the secret with a first, complete request
    std::string first;    // sent at once (after that request)
    std::string trickle;  // then one byte every 30 ms, and 'a' after its end, until closed
    Millis limit;         // counted from the first byte of the trickle (or the connection)
    const char* answerStart;
  };
  const std::string head = "GET " + echo + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const Kind kinds[] = {
      {"stranger trickling a head", false, "", head, limits.unauthenticated, ""},
      {"silent stranger", false, "", "", limits.unauthenticated, ""},
      // The challenge at once; what it sends after that is read for a moment (500 ms at most)
      // so that the challenge is not lost to a reset.
      {"stranger sending after its challenge", false,
       "POST " + echo + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "b", 500ms,
       "HTTP/1.1 407 "},
      {"member trickling its next head", true, "", head + "a", limits.requestHead, ""},
  };
  struct Outcome {
    bool closed = false;
    Millis took{0};
    std::string answer;
  };
  auto drive = [&](const Kind& kind, Millis delay) {
    std::this_thread::sleep_for(delay);
    Outcome out;
    Client client(proxy->Port());
    if (kind.member && client.Exchange(Get(echo)).result_int() != 200u) return out;
    FdStream stream(client.fd.get(), kNoSocket, 30ms);
    error_code ec;
    if (!kind.first.empty()) stream.WriteAll(kind.first, ec);
    const auto start = Clock::now();
    // The proxy ends its sending side first and reads on for a while: a client that sends is
    // closed when a write fails, a silent one when its read ends.
    bool ended = false;
    for (std::size_t at = 0; Clock::now() - start < 6s; ++at) {
      if (!kind.trickle.empty()) {
        const char byte = at < kind.trickle.size() ? kind.trickle[at] : 'a';
        if (!stream.WriteAll(std::string_view(&byte, 1), ec)) {
          out.closed = true;
          break;
        }
      }
      if (ended) {
        std::this_thread::sleep_for(30ms);
        continue;
      }
      char buffer[4096];
      const std::size_t n = stream.ReadSome(buffer, sizeof buffer, ec);
      if (!ec) {
        out.answer.append(buffer, n);
      } else if (ec != boost::asio::error::timed_out) {
        ended = true;
        if (kind.trickle.empty()) {
          out.closed = true;
          break;
        }
      }
    }
    out.took = std::chrono::duration_cast<Millis>(Clock::now() - start);
    return out;
  };
  // Two of each kind, 60 ms apart: every one of them younger than some other slow client.
  std::vector<std::pair<const Kind*, std::future<Outcome>>> clients;
  Millis delay{0};
  for (int round = 0; round < 2; ++round) {
    for (const Kind& kind : kinds) {
      clients.emplace_back(&kind, std::async(std::launch::async, drive, std::cref(kind), delay));
      delay += 60ms;
    }
  }
  for (auto& [kind, outcome] : clients) {
    SCOPED_TRACE(kind->name);
    const Outcome out = outcome.get();
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(out.answer.rfind(kind->answerStart, 0), 0u) << out.answer;
    if (*kind->answerStart == '\0') {
      EXPECT_EQ(out.answer, "");
    }
    EXPECT_GE(out.took, kind->limit - 50ms);
    EXPECT_LT(out.took, kind->limit + 1500ms);  // long before any other limit (8 s)
  }
}

TEST_F(ProxyLimitsTest, RequestArrivingOneByteAtATimeIsServed) {
  Start(Generous());
  TestOrigin origin([](SocketFd fd, const std::string& request) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body);
  });
  for (const std::string& url : {std::string("http://localhost/ferrolinksvc/echo"),
                                 origin.base() + "/upload"}) {
    Client client(proxy->Port());
    std::string request = "POST " + url + " HTTP/1.1\r\nHost: x\r\n" + auth +
                          "Content-Length: 11\r\n\r\nhello world";
    for (char c : request) {
      error_code ec;
      ASSERT_TRUE(client.stream.WriteAll(std::string_view(&c, 1), ec)) << ec.message();
      std::this_thread::sleep_for(1ms);
    }
    auto response = client.Read();
    EXPECT_EQ(response.result_int(), 200u) << url;
    EXPECT_EQ(response.body(), url == origin.base() + "/upload" ? "hello world" : core.answerBody);
  }
  std::lock_guard<std::mutex> lock(core.mutex);
  EXPECT_EQ(core.last.body, "hello world");
}

// The idle limit counts from the end of the last answer, not from the first request: a
// connection that keeps asking for longer than the limit in all is never cut.
TEST_F(ProxyLimitsTest, BusyConnectionOutlivesItsIdleLimit) {
  ProxyLimits limits = Generous();
  limits.idle = 300ms;
  Start(limits);
  Client client(proxy->Port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(client.Exchange(Get("http://localhost/ferrolinksvc/echo")).result_int(), 200u) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * limits.idle);
  // Then left alone, it is closed by that limit.
  EXPECT_LT(TimeToClose(client), 4s);
}

// The head, from its first byte to the end of its blank line, may take the cap exactly, whether
// it arrives at once or in pieces; one byte more is 431.
TEST_F(ProxyLimitsTest, HeadIsCappedAtItsLimitToTheByte) {
  ProxyLimits limits = Generous();
  limits.maxHeader = 2048;
  Start(limits);
  const std::string start = "GET http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n"
                            "Connection: close\r\n" + auth + "X-Pad: ";
  for (bool inPieces : {false, true}) {
    for (std::size_t size : {std::size_t{2048}, std::size_t{2049}}) {
      SCOPED_TRACE(std::to_string(size) + (inPieces ? " bytes in pieces" : " bytes at once"));
      const std::string head = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
      ASSERT_EQ(head.size(), size);
      Client client(proxy->Port());
      if (inPieces) {
        SendAll(client.fd.get(), head.substr(0, 40));
        std::this_thread::sleep_for(20ms);
        SendAll(client.fd.get(), head.substr(40));
      } else {
        SendAll(client.fd.get(), head);
      }
      const std::string answer = ReadUntilClose(client.fd.get());
      EXPECT_EQ(answer.substr(0, 13), size == 2048 ? "HTTP/1.1 200 " : "HTTP/1.1 431 ") << answer;
    }
  }
}

TEST_F(ProxyLimitsTest, BodyCapIsExactForBothFramings) {
  ProxyLimits limits = Generous();
  limits.maxBody = 1000;
  Start(limits);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    const int before = core.calls;
    Client client(proxy->Port());
    SendAll(client.fd.get(), "POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                                 auth + Framed(chunked, 1001));
    EXPECT_EQ(ReadUntilClose(client.fd.get()).rfind("HTTP/1.1 413 ", 0), 0u);
    EXPECT_EQ(core.calls, before);
    Client fits(proxy->Port());
    EXPECT_EQ(fits.Exchange("POST http://localhost/ferrolinksvc/echo HTTP/1.1\r\nHost: x\r\n" +
                            auth + Framed(chunked, 1000)).result_int(),
              200u);
    std::lock_guard<std::mutex> lock(core.mutex);
    EXPECT_EQ(core.last.body, std::string(1000, 'b'));
  }
}

// All request bodies in flight share one allowance: bodies that fill it exactly are all served,
// one byte more is refused before any handler sees it, and once the requests are done (answered
// by the core, or sent on to the network) it is whole again.
TEST_F(ProxyLimitsTest, RequestBodiesInFlightShareOneAllowance) {
  // Echoes the body it was sent, and holds the answer's last byte back until told.
  std::counting_semaphore<4> finish(0);
  TestOrigin origin([&](SocketFd fd, const std::string& request) {
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) +
                    "\r\n\r\n" + body);
    if (finish.try_acquire_for(10s)) SendAll(fd, "!");
  });
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    ProxyLimits limits = Generous();
    limits.maxBody = limits.maxBodiesInFlight = 3000;
    Start(limits);
    const int before = core.calls;
    auto post = [&](const std::string& url, std::size_t size) {
      return "POST " + url + " HTTP/1.1\r\nHost: x\r\n" + auth + Framed(chunked, size);
    };
    const std::string slow = "http://localhost/ferrolinksvc/slow";
    const std::string echo = "http://localhost/ferrolinksvc/echo";
    Client first(proxy->Port());
    SendAll(first.fd.get(), post(slow, 1000));
    ASSERT_TRUE(core.Holds(1));
    // 2000 bytes are left. One more is refused: a declared length from its head alone, before
    // the client is asked for the body; a chunked body at the chunk that goes past.
    Client over(proxy->Port());
    if (chunked) {
      SendAll(over.fd.get(), post(echo, 2001));
    } else {
      SendAll(over.fd.get(), "POST " + echo + " HTTP/1.1\r\nHost: x\r\n" + auth +
                                 "Expect: 100-continue\r\nContent-Length: 2001\r\n\r\n");
    }
    EXPECT_EQ(ReadUntilClose(over.fd.get()).rfind("HTTP/1.1 413 ", 0), 0u);
    // Exactly what is left is taken, and held while the core works on it.
    Client second(proxy->Port());
    SendAll(second.fd.get(), post(slow, 2000));
    ASSERT_TRUE(core.Holds(2));
    Client full(proxy->Port());
    SendAll(full.fd.get(), post(echo, 1));
    EXPECT_EQ(ReadUntilClose(full.fd.get()).rfind("HTTP/1.1 413 ", 0), 0u);
    EXPECT_EQ(core.calls, before + 2);

    core.Release();
    EXPECT_EQ(first.Read().body(), "slow");
    EXPECT_EQ(second.Read().body(), "slow");
    // Whole again: the entire allowance goes to the core, then to the network, and is free
    // again as soon as the origin's answer has begun, while that answer still streams.
    Client after(proxy->Port());
    EXPECT_EQ(after.Exchange(post(echo, 3000)).result_int(), 200u);
    {
      std::lock_guard<std::mutex> lock(core.mutex);
      EXPECT_EQ(core.last.body.size(), 3000u);
    }
    Client upload(proxy->Port());
    SendAll(upload.fd.get(), post(origin.base() + "/upload", 3000));
    const std::string begun = "\r\n\r\n" + std::string(3000, 'b');
    std::string got;
    while (got.size() < begun.size() || got.compare(got.size() - begun.size(), begun.size(), begun) != 0) {
      std::string more = ReadExactly(upload.fd.get(), 1);
      ASSERT_EQ(more.size(), 1u) << got;
      got += more;
    }
    EXPECT_EQ(after.Exchange(post(echo, 3000)).result_int(), 200u);
    finish.release();
    EXPECT_EQ(ReadExactly(upload.fd.get(), 1), "!");
    proxy->Stop();
  }
}

TEST_F(ProxyLimitsTest, AuthenticatedConnectionsAreCappedWith503) {
  ProxyLimits limits = Generous();
  limits.maxConnections = 2;
  Start(limits);
  Client first(proxy->Port());
  Client second(proxy->Port());
  EXPECT_EQ(first.Exchange(Get("http://localhost/ferrolinksvc/echo")).result_int(), 200u);
  EXPECT_EQ(second.Exchange(Get("http://localhost/ferrolinksvc/echo")).result_int(), 200u);
  {
    Client third(proxy->Port());
    auto refused = third.Exchange(Get("http://localhost/ferrolinksvc/echo"));
    EXPECT_EQ(refused.result_int(), 503u);
    EXPECT_TRUE(third.ClosedByPeer());
  }
  // A slot that frees up is there for the next client.
  first.fd.Reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    Client next(proxy->Port());
    served = next.Exchange(Get("http://localhost/ferrolinksvc/echo")).result_int() == 200u;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

// The cap on connections without the secret, on both sides: as many strangers as it allows stay
// open; one more closes the oldest of them, and that one only.
TEST_F(ProxyLimitsTest, OneStrangerPastTheCapClosesTheOldest) {
  ProxyLimits limits = Generous();
  limits.maxUnauthenticated = 4;
  limits.unauthenticated = 60s;  // only the cap closes a stranger here
  Start(limits);
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 4; ++i) strangers.push_back(std::make_unique<Client>(proxy->Port()));
  for (auto& stranger : strangers) EXPECT_TRUE(StaysQuiet(stranger->fd.get(), 100ms));
  strangers.push_back(std::make_unique<Client>(proxy->Port()));
  EXPECT_TRUE(strangers[0]->ClosedByPeer());
  for (std::size_t i = 1; i < strangers.size(); ++i) {
    EXPECT_TRUE(StaysQuiet(strangers[i]->fd.get(), 100ms)) << "stranger " << i;
  }
}

TEST_F(ProxyLimitsTest, StrangersHoldingConnectionsNeverKeepTheBrowserOut) {
  ProxyLimits limits = Generous();
  limits.maxUnauthenticated = 4;
  limits.maxConnections = 4;
  Start(limits);
  // Many idle connections without the secret, and some that keep asking without it.
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 40; ++i) strangers.push_back(std::make_unique<Client>(proxy->Port()));
  for (int round = 0; round < 3; ++round) {
    Client browser(proxy->Port());
    auto answer = browser.Exchange(Get("http://localhost/ferrolinksvc/echo"));
    EXPECT_EQ(answer.result_int(), 200u) << "round " << round;
    for (int i = 0; i < 10; ++i) strangers.push_back(std::make_unique<Client>(proxy->Port()));
  }
  // Only the newest strangers are still open; the oldest were closed to make room.
  int closed = 0;
  for (int i = 0; i < 40; ++i) closed += strangers[static_cast<std::size_t>(i)]->ClosedByPeer();
  EXPECT_EQ(closed, 40);
}

TEST(ProxyAuthorization, AcceptsOnlyTheExactCredential) {
  const std::string secret = "s3cr3t-_XYZ";
  const std::string good = Base64Encode("lumen:" + secret);
  struct Case {
    std::string header;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Basic " + good, true},
      {"basic " + good, true},
      {"  BASIC   " + good + "  ", true},
      {"Basic " + good.substr(0, good.find('=')), true},  // padding is optional
      {"Basic" + good, false},
      {"Basic " + Base64Encode("lumen:" + secret + "x"), false},
      {"Basic " + Base64Encode("Lumen:" + secret), false},
      {"Basic " + Base64Encode("lumen:"), false},
      {"Basic " + good + "!", false},
      {"Digest " + good, false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyAuthorizationMatches(c.header, secret), c.accepted) << c.header;
  }
  EXPECT_FALSE(ProxyAuthorizationMatches("Basic " + Base64Encode("lumen:"), ""));
}

TEST(ProxyAuthorization, Base64RoundTrips) {
  for (const std::string& text : std::vector<std::string>{
           "", "a", "ab", "abc", "abcd", "lumen:secret", std::string("\xff\x00\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
  }
  EXPECT_EQ(Base64Encode("lumen:pw"), "bHVtZW46cHc=");
}

}  // namespace
}  // namespace lumen::net
