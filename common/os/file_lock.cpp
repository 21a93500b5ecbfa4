#include "common/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/os/wait_pump.h"

namespace lumen::os {

using std::chrono::milliseconds;

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, mode_t mode,
                                     std::optional<milliseconds> limit) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // flock has no timeout of its own, so poll it; the step grows so that a short hold costs
  // little latency and a long one little CPU.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(DefaultLockWait());
  milliseconds step(1);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    int failure = errno;
    if (failure == EWOULDBLOCK) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
      if (left.count() > 0 && WaitSlice(std::min(step, left))) {
        step = std::min(step * 2, milliseconds(25));
        continue;
      }
    }
    error_ = failure;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumen::os
