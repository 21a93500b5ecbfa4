#pragma once
// The Windows flavour's interceptor for the transports. Handlers run one at a time on one bridge
// thread owned by this object, as the program's single-threaded model expects; a caller on any
// transport thread waits for its answer.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/net/bridge.h"
#include "win/bridge/route_table.h"

namespace lumen::win {

class WinInterceptor : public lumen::net::Interceptor {
 public:
  WinInterceptor();
  // Serves the given routes instead of the bridge's own.
  explicit WinInterceptor(RouteTable routes);
  ~WinInterceptor() override;  // finishes the running handler, answers queued callers, joins
  WinInterceptor(const WinInterceptor&) = delete;
  WinInterceptor& operator=(const WinInterceptor&) = delete;

  lumen::net::Outcome Intercept(const lumen::net::BridgeRequest& request) override;
  // Whether some route matches the URL in full (the method plays no part).
  bool Claims(const std::string& url) const override;

 private:
  // Runs `job` on the bridge thread and waits for it; false when the bridge has stopped.
  bool RunOnBridge(const std::function<void()>& job) const;
  void BridgeLoop();

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::deque<std::function<void()>> jobs_;
  const RouteTable routes_;
  bool stopping_ = false;
  std::thread bridge_;
};

}  // namespace lumen::win
