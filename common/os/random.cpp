#include "common/os/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lumen::os {

Result<> FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  int error = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == out.size()) return {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Failure{errno, std::string("no random bytes: getrandom: ") + std::strerror(error) +
                              ", /dev/urandom: " + std::strerror(errno)};
  }
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done == out.size()) return {};
  return Failure{error, std::string("no random bytes: /dev/urandom: ") + std::strerror(error)};
}

}  // namespace lumen::os
