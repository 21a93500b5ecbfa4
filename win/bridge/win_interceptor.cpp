#include "win/bridge/win_interceptor.h"

#include <future>
#include <memory>
#include <utility>

#include "common/text/utf.h"
#include "win/bridge/ctest_app.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"

namespace lumen::win {

namespace {

// Handlers must not throw; should one do so anyway, the page gets an error document instead of
// the process going down.
lumen::net::Outcome InternalError() { return FrameResponse(ErrorResponse(500, L"internal error")); }

}  // namespace

WinInterceptor::WinInterceptor() : WinInterceptor(RouteTable{}) {}

WinInterceptor::WinInterceptor(RouteTable routes) : routes_(std::move(routes)), bridge_([this] { BridgeLoop(); }) {}

WinInterceptor::~WinInterceptor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  bridge_.join();
}

void WinInterceptor::BridgeLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Jobs already queued still run, so no caller is left waiting on a dropped promise.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool WinInterceptor::RunOnBridge(const std::function<void()>& job) const {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.emplace_back([&job, done] {
      job();
      done->set_value();
    });
  }
  wake_.notify_one();
  finished.wait();
  return true;
}

lumen::net::Outcome WinInterceptor::Intercept(const lumen::net::BridgeRequest& request) {
  lumen::net::Outcome outcome = lumen::net::Declined{};
  const bool ran = RunOnBridge([&] {
    try {
      // One protocol object per request, as the engine creates them.
      CTestAPP protocol(routes_);
      outcome = protocol.Intercept(request.url);
    } catch (...) {
      outcome = InternalError();
    }
  });
  // A bridge that has shut down answers nothing: the request goes its normal way.
  if (!ran) return lumen::net::Declined{};
  return outcome;
}

bool WinInterceptor::Claims(const std::string& url) const {
  bool claimed = false;
  RunOnBridge([&] {
    try {
      claimed = routes_.Matches(text::Utf8ToWide(url));
    } catch (...) {
      claimed = false;
    }
  });
  return claimed;
}

}  // namespace lumen::win
