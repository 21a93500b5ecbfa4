#pragma once
// Loopback forward proxy that feeds a bridge Interceptor. Only clients that present the
// per-process secret (Basic Proxy-Authorization, user "lumen") are served.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/net/body_budget.h"
#include "common/net/bridge.h"
#include "common/net/page_policy.h"

namespace lumen::net {

// Every deadline and cap of the proxy. The defaults are what the programs use; tests pass
// millisecond values.
struct ProxyLimits {
  using ms = std::chrono::milliseconds;
  ms requestHead{30'000};    // a request head, from its first byte to its blank line
  ms wholeRequest{60'000};   // head and body together, from the first byte
  ms idle{60'000};           // a kept-alive connection waiting for its next request
  ms originConnect{15'000};  // name resolution and connection to an origin server
  ms originIdle{120'000};    // silence from an origin server (or a client that will not read)
  ms tunnelIdle{300'000};    // silence both ways in a CONNECT tunnel
  std::size_t maxHeader = 64 * 1024;
  std::uint64_t maxBody = kMaxRequestBody;  // one request body; one byte more gets 413
  // All request bodies held at once (being read, with the core, on their way to the network):
  // a body that this cannot take as well gets 413.
  std::uint64_t maxBodiesInFlight = kMaxBodiesInFlight;
  // Connections that have presented the secret. One past this gets 503 and is closed.
  std::size_t maxConnections = 512;
  // Connections that have not presented it yet: they must do so within `unauthenticated`, and
  // when more than `maxUnauthenticated` are open the oldest one is closed, so that strangers
  // holding connections open never keep the browser out.
  std::size_t maxUnauthenticated = 64;
  ms unauthenticated{10'000};
  unsigned threads = 2;      // threads that run the proxy's event loop
};

class LoopbackProxy {
 public:
  // `bootstrapFolder`: the files served at the program's own origin (`kOwnOrigin`), the
  // bootstrap page at its root; none when empty. The proxy answers every URL of that origin
  // that no route claims itself and never sends one to the network.
  explicit LoopbackProxy(Interceptor& core, ProxyLimits limits = {}, PagePolicy pages = {},
                         std::filesystem::path bootstrapFolder = {});
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // Binds 127.0.0.1 on an ephemeral port with a fresh random secret and starts serving.
  // Returns false (and leaves the proxy stopped) when it cannot listen.
  bool Start();
  // Closes every connection and tunnel and ends the proxy's threads. Requests that the core
  // still works on are not waited for: their answers are dropped.
  void Stop();

  // "http://lumen:SECRET@127.0.0.1:PORT", usable as is with `curl -x`.
  std::string ProxyUrl() const;
  unsigned short Port() const;

  struct Impl;  // internal to proxy.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs `core` behind a LoopbackProxy until SIGINT or SIGTERM: prints "LUMEN_PROXY=<url>" as the
// first line on standard output (flushed), then blocks. On the signal it stops the proxy and the
// core; should that take longer than about 1.5 s (a handler stuck in a device, a name lookup),
// `onForcedExit` runs and the process ends at once with status 0. Returns 0 on a clean stop,
// non-zero (after a message on standard error) when the proxy cannot start. `bootstrapFolder`
// is served at the program's own origin, as by LoopbackProxy.
int ServeHeadless(Interceptor& core, void (*onForcedExit)() = nullptr, PagePolicy pages = {},
                  std::filesystem::path bootstrapFolder = {});

}  // namespace lumen::net
