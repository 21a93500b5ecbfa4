#pragma once
// The seam between a transport (the loopback proxy, later the web view's URI scheme) and a
// flavour's bridge core. The core never sees a socket; a transport never sees a route.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace lumen::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BridgeRequest {
  std::string method;   // "GET", "POST", ...
  std::string url;      // absolute, exactly as the page wrote it
  Headers headers;
  std::string body;
};

// A failed load on the Mac flavour is still an answer here: the transport writes the status
// with an empty body and no CORS permission (see `cors`).
struct BridgeAnswer {
  int status = 200;
  std::string reason = "OK";
  Headers headers;        // Content-Type, Location, ... (Content-Length is the transport's job)
  std::string body;
  bool cors = true;       // add Access-Control-Allow-Origin: * so a file:// page may read it
};

struct Declined {};  // not ours: the transport sends the request to the network unchanged

using Outcome = std::variant<BridgeAnswer, Declined>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Must not throw. May be called from any transport thread; a flavour that needs its
  // handlers on one thread marshals the call itself.
  virtual Outcome Intercept(const BridgeRequest& request) = 0;
  // Cheap test used for CORS preflights: would Intercept consider this URL at all?
  virtual bool Claims(const std::string& url) const = 0;
};

}  // namespace lumen::net
