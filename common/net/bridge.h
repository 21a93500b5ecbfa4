#pragma once
// The seam between a transport (the loopback proxy, the web view's URI scheme) and a flavour's
// bridge core. The core never sees a socket; a transport never sees a route.
//
// The seam is asynchronous: a transport hands a request over with a completion and goes back to
// its own work (a window's main loop must not freeze while a camera command runs). The
// completion runs later on a thread of the core's; a transport that must answer on a thread of
// its own marshals the outcome back itself.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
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

// Not ours: the transport sends the request to the network unchanged. The core hands the request
// back here as it was given, so that a transport need not keep a second copy of a large body
// while the core works; a transport that gets none back has nothing to send on.
struct Declined {
  std::optional<BridgeRequest> request;
};

using Outcome = std::variant<BridgeAnswer, Declined>;

// Called exactly once per request. It runs on a thread of the core's, never inside the
// Intercept call that handed the request over, except when the core has shut down: then it runs
// at once, inside Intercept, with Declined. It must not block for long and must not throw.
using Completion = std::function<void(Outcome)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Takes the request and returns at once, whatever the handler has to wait for; the answer
  // arrives through `done` (a decline with the request handed back). May be called from any
  // thread.
  virtual void Intercept(BridgeRequest request, Completion done) = 0;
  // Cheap test used for CORS preflights: would Intercept consider this URL at all? Answers on
  // the caller's thread from state that is read-only once serving starts, so it never waits
  // for a handler.
  virtual bool Claims(const std::string& url) const = 0;
  // Told of a request that a transport sends to the network without offering it (Claims said
  // no), on the transport's own thread, so that a core that traces every request the page makes
  // still sees it. Must be cheap and must not block.
  virtual void Passed(const std::string& url) { (void)url; }
  // Stops taking requests (later ones are declined), declines the queued ones and waits up to
  // `bound` for the handler that runs now. False when that handler is still running: the caller
  // must then not wait for it (a process that ends leaves it behind).
  virtual bool Shutdown(std::chrono::milliseconds bound) {
    (void)bound;
    return true;
  }
};

// Runs one request through `core` and waits for its outcome. For callers that have nothing
// else to do meanwhile (command-line tools, tests); never for a transport's own thread.
inline Outcome InterceptAndWait(Interceptor& core, BridgeRequest request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = promise->get_future();
  core.Intercept(std::move(request), [promise](Outcome o) { promise->set_value(std::move(o)); });
  return outcome.get();
}

}  // namespace lumen::net
