#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <cstdio>

#include "common/net/proxy.h"
#include "common/os/stop_request.h"

namespace lumen::net {

namespace {

// Ends the process with status 0 if the stop has not finished by the deadline: whatever is
// stuck (a handler in a device call, a name lookup) must not keep the program from ending.
class StopWatchdog {
 public:
  StopWatchdog(std::chrono::milliseconds bound, void (*onForcedExit)())
      : thread_([this, bound, onForcedExit] {
          std::unique_lock lock(mutex_);
          if (wake_.wait_for(lock, bound, [this] { return done_; })) return;
          if (onForcedExit != nullptr) onForcedExit();
          std::fflush(nullptr);
          std::_Exit(0);
        }) {}
  ~StopWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

int ServeHeadless(Interceptor& core, void (*onForcedExit)(), PagePolicy pages,
                  std::filesystem::path bootstrapFolder) {
  os::StopRequest signals;
  if (!signals.Install()) {
    std::fprintf(stderr, "lumen: cannot set up signal handling\n");
    return 1;
  }
  LoopbackProxy proxy(core, ProxyLimits{}, std::move(pages), std::move(bootstrapFolder));
  if (!proxy.Start()) {
    std::fprintf(stderr, "lumen: cannot start the bridge proxy on 127.0.0.1\n");
    return 1;
  }
  std::printf("LUMEN_PROXY=%s\n", proxy.ProxyUrl().c_str());
  std::fflush(stdout);
  signals.Wait();
  StopWatchdog watchdog(std::chrono::milliseconds(1500), onForcedExit);
  proxy.Stop();
  // A handler that waits for a lock or a program gives up at once; one stuck elsewhere is
  // left behind (the watchdog ends the process if it holds anything else up).
  if (!core.Shutdown(std::chrono::milliseconds(1000))) {
    if (onForcedExit != nullptr) onForcedExit();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace lumen::net
