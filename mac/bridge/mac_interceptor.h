#pragma once
// Feeds the transports (the loopback proxy, later the web view's scheme) into the URL protocol.
// An answer is HTTP 200 with its content type; a failed load is status 404 or 500 with an empty
// body and no CORS permission, so a page's fetch rejects as it does on a failed load while a
// plain HTTP client can still read the code.
#include "common/net/bridge.h"

namespace lumen::mac {

class MacInterceptor : public lumen::net::Interceptor {
 public:
  lumen::net::Outcome Intercept(const lumen::net::BridgeRequest& request) override;
  // Only once the protocol is registered, and then by the protocol's own test.
  bool Claims(const std::string& url) const override;
};

}  // namespace lumen::mac
