#pragma once
// The Windows flavour's interceptor for the transports. Handlers run one at a time on one bridge
// thread owned by this object, as the program's single-threaded model expects; a transport hands
// a request over and gets its answer through the completion, without waiting for the handler.
#include <chrono>
#include <memory>
#include <string>

#include "common/net/bridge.h"
#include "common/net/handler_thread.h"
#include "win/bridge/route_table.h"

namespace lumen::win {

class WinInterceptor : public lumen::net::Interceptor {
 public:
  // Serves the given routes; the bridge itself names none.
  explicit WinInterceptor(RouteTable routes);
  ~WinInterceptor() override;  // declines queued requests; waits briefly for the running handler
  WinInterceptor(const WinInterceptor&) = delete;
  WinInterceptor& operator=(const WinInterceptor&) = delete;

  void Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) override;
  // Whether some route matches the URL in full (the method plays no part), or would but for
  // its length (then the answer is 414). Reads the route table on the caller's thread: the
  // patterns never change once built.
  bool Claims(const std::string& url) const override;
  void Passed(const std::string& url) override;
  bool Shutdown(std::chrono::milliseconds bound) override;

 private:
  // Shared with the jobs, which may outlive this object when a handler will not finish.
  const std::shared_ptr<const RouteTable> routes_;
  lumen::net::HandlerThread bridge_;
};

}  // namespace lumen::win
