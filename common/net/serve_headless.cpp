#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/net/proxy.h"

namespace lumen::net {

namespace {

// Write end of the self-pipe; the handler does nothing but write one byte to it, so the signal
// may land on any thread of the process (helpers may have started threads of their own).
std::atomic<int> wakeFd{-1};

extern "C" void OnStopSignal(int) {
  int savedErrno = errno;
  int fd = wakeFd.load();
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

// Installs the handler for SIGINT and SIGTERM and restores the previous ones on destruction.
class StopSignals {
 public:
  bool Install() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    wakeFd.store(pipe_[1]);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    installed_ = true;
    // Whoever started us may have blocked them; this thread must be able to take them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
  }

  void Wait() {
    for (;;) {
      pollfd fd{pipe_[0], POLLIN, 0};
      int n = ::poll(&fd, 1, -1);
      if (n > 0) return;
      if (n < 0 && errno != EINTR) return;
    }
  }

  ~StopSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    wakeFd.store(-1);
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
};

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

int ServeHeadless(Interceptor& core, void (*onForcedExit)(), PagePolicy pages) {
  StopSignals signals;
  if (!signals.Install()) {
    std::fprintf(stderr, "lumen: cannot set up signal handling\n");
    return 1;
  }
  LoopbackProxy proxy(core, ProxyLimits{}, std::move(pages));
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
