/*
 * Probes paths with POSIX open and fstat. One function tests whether a wide path opens as an
 * existing non-folder; the other reads a small regular file whole.
 */
#include "win/sys/file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/utf.h"

namespace lumen::win {

bool OpensAsExistingFile(const std::wstring& path) {
  if (path.empty()) return false;
  // O_PATH asks for no access: it neither needs read permission nor blocks on a pipe.
  int fd = ::open(text::WideToPathBytes(path).c_str(), O_PATH | O_CLOEXEC);
  // A missing path or a dangling link fails to open and gives false.
  if (fd < 0) return false;
  struct stat st {};
  bool file = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return file;
}

std::optional<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The size is checked as it was at open time: with limit 100, a 101-byte file gives nullopt.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string buffer(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer.data() + done, size - done);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // shrank while reading
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank, the buffer is trimmed to the bytes actually read.
  buffer.resize(done);
  return buffer;
}

}  // namespace lumen::win
