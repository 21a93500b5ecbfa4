#pragma once
// Fetches a request the bridge declined from its origin server and streams the answer to a
// sink piece by piece, so a large download never sits in memory whole. Used by the loopback
// proxy; a transport without sockets of its own can use it the same way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/net/bridge.h"

namespace lumen::net {

// Where an http URL or a CONNECT authority points.
struct HttpTarget {
  std::string host;       // IPv6 literals without their brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // host[:port] as the Host header carries it
  std::string path;       // origin-form: path and query, "/" when empty, never a fragment
};

// Absolute "http://" URLs only (https travels through CONNECT and is never looked into).
std::optional<HttpTarget> ParseHttpUrl(std::string_view url);
// "host:port" of a CONNECT request; the port is required.
std::optional<HttpTarget> ParseAuthority(std::string_view authority);

// ASCII case-insensitive comparison, as header names compare.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Connection-level headers that a proxy must not pass on (RFC 9110 7.6.1), case-insensitive.
bool IsHopByHop(std::string_view name);

struct OriginHead {
  int status = 0;
  std::string reason;
  Headers headers;                       // without hop-by-hop headers; Content-Length only when
                                         // there is no body (HEAD answers keep the origin's)
  bool hasBody = true;                   // false for answers to HEAD, 204 and 304
  std::optional<std::uint64_t> length;   // the body's size when the origin announced it
};

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Each returns false when the client is gone; the fetch then stops.
  virtual bool OnHead(const OriginHead& head) = 0;
  virtual bool OnData(std::string_view bytes) = 0;
  virtual bool OnEnd() = 0;
};

enum class ForwardResult {
  kDone,         // the whole answer reached the sink
  kUnreachable,  // nothing reached the sink: no connection, or no valid answer from the origin
  kBroken,       // the answer broke off after its head had reached the sink
};

class Forwarder {
 public:
  // `stopFd` becomes readable when the owner shuts down; every wait watches it.
  Forwarder(int stopFd, std::chrono::milliseconds connectTimeout,
            std::chrono::milliseconds idleTimeout)
      : stopFd_(stopFd), connectTimeout_(connectTimeout), idleTimeout_(idleTimeout) {}

  // Sends `request` (absolute http URL) to its origin in origin-form, without hop-by-hop
  // headers, and relays the answer. `error` gets a short reason when the result is kUnreachable.
  ForwardResult Fetch(const BridgeRequest& request, ResponseSink& sink, std::string& error);

 private:
  int stopFd_;
  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds idleTimeout_;
};

}  // namespace lumen::net
