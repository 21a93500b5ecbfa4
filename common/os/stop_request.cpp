#include "common/os/stop_request.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace lumen::os {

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

}  // namespace

struct StopRequest::Impl {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  bool installed = false;
};

StopRequest::StopRequest() : impl_(new Impl) {}

bool StopRequest::Install() {
  if (::pipe2(impl_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wakeFd.store(impl_->pipe[1]);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &impl_->oldInt);
  ::sigaction(SIGTERM, &action, &impl_->oldTerm);
  impl_->installed = true;
  // Whoever started us may have blocked them; this thread must be able to take them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return true;
}

void StopRequest::Wait() {
  for (;;) {
    pollfd fd{impl_->pipe[0], POLLIN, 0};
    int n = ::poll(&fd, 1, -1);
    if (n > 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

StopRequest::~StopRequest() {
  if (impl_->installed) {
    ::sigaction(SIGINT, &impl_->oldInt, nullptr);
    ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  }
  wakeFd.store(-1);
  for (int fd : impl_->pipe) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

}  // namespace lumen::os
