#pragma once
// Loopback forward proxy that feeds a bridge Interceptor. Only clients that present the
// per-process secret (Basic Proxy-Authorization, user "lumen") are served.
#include <memory>
#include <string>

#include "common/net/bridge.h"

namespace lumen::net {

class LoopbackProxy {
 public:
  explicit LoopbackProxy(Interceptor& core);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // Binds 127.0.0.1 on an ephemeral port with a fresh random secret and starts serving.
  // Returns false (and leaves the proxy stopped) when it cannot listen.
  bool Start();
  void Stop();

  // "http://lumen:SECRET@127.0.0.1:PORT", usable as is with `curl -x`.
  std::string ProxyUrl() const;
  unsigned short Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `core` behind a LoopbackProxy until SIGINT or SIGTERM: prints "LUMEN_PROXY=<url>" as the
// first line on standard output (flushed), then blocks. Returns 0 on a clean stop, non-zero
// (after a message on standard error) when the proxy cannot start.
int ServeHeadless(Interceptor& core);

}  // namespace lumen::net
