#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace

int ServeHeadless(Interceptor& core) {
  StopSignals signals;
  if (!signals.Install()) {
    std::fprintf(stderr, "lumen: cannot set up signal handling\n");
    return 1;
  }
  LoopbackProxy proxy(core);
  if (!proxy.Start()) {
    std::fprintf(stderr, "lumen: cannot start the bridge proxy on 127.0.0.1\n");
    return 1;
  }
  std::printf("LUMEN_PROXY=%s\n", proxy.ProxyUrl().c_str());
  std::fflush(stdout);
  signals.Wait();
  proxy.Stop();
  return 0;
}

}  // namespace lumen::net
