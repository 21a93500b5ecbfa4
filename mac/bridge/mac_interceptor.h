#pragma once
// Feeds the transports (the loopback proxy, later the web view's scheme) into the URL protocol.
// An answer is HTTP 200 with its content type; a failed load is status 404 or 500 with an empty
// body and no CORS permission, so a page's fetch rejects as it does on a failed load while a
// plain HTTP client can still read the code. Loads run one at a time on the interceptor's own
// loader thread; a transport gets the answer through the completion.
#include <chrono>
#include <string>

#include "common/net/bridge.h"
#include "common/net/handler_thread.h"

namespace lumen::mac {

class MacInterceptor : public lumen::net::Interceptor {
 public:
  void Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) override;
  // Only once the protocol is registered, and then by the protocol's own test (a substring
  // test on the URL: nothing it reads changes while serving).
  bool Claims(const std::string& url) const override;
  bool Shutdown(std::chrono::milliseconds bound) override;

 private:
  lumen::net::HandlerThread loader_;
};

}  // namespace lumen::mac
