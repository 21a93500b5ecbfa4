#include "common/os/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace lumen::os {

namespace {

constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

Failure Errno(const char* what) {
  const int code = errno;
  return Failure{code, std::string(what) + ": " + std::strerror(code)};
}

}  // namespace

Result<int> SealedMemoryFile(std::span<const std::uint8_t> bytes) {
  const int fd = memfd_create("lumen-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Errno("memfd_create");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      Failure failure = Errno("write");
      close(fd);
      return failure;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // The receiver reads from the start: the descriptor it gets shares this one's offset.
  if (lseek(fd, 0, SEEK_SET) != 0 || fcntl(fd, F_ADD_SEALS, kSeals | F_SEAL_SEAL) != 0) {
    Failure failure = Errno("sealing");
    close(fd);
    return failure;
  }
  return fd;
}

Result<std::uint64_t> SealedMemorySize(int fd) {
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0) return Errno("fcntl(F_GET_SEALS)");
  if ((seals & kSeals) != kSeals) return Failure{EPERM, "the file is not sealed"};
  struct stat status {};
  if (fstat(fd, &status) != 0) return Errno("fstat");
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace lumen::os
