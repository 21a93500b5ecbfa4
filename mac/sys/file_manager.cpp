#include "mac/sys/file_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/os/atomic_file.h"
#include "common/os/private_temp_dir.h"
#include "mac/sys/system_log.h"

namespace lumen::mac {

bool FileExistsAtPath(const std::string& path) {
  struct stat st;
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string TemporaryDirectory() {
  Result<std::string> dir = os::EnsurePrivateTempDir();
  if (!dir.ok()) {
    NSLog(dir.message());
    return "";
  }
  return *dir + "/";
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  Result<> result = os::ReplaceFileContent(path, bytes);
  if (result.ok()) return true;
  if (error) *error = result.message();
  errno = result.code();
  return false;
}

namespace {

std::string CauseOf(int error) {
  switch (error) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "a folder";
    case ENOTDIR: return "a part of its path is not a folder";
    default: return std::strerror(error);
  }
}

}  // namespace

bool ReadFile(const std::string& path, std::string* out, std::string* why) {
  const auto fail = [why](int error) {
    if (why) *why = CauseOf(error);
    return false;
  };
  if (path.find('\0') != std::string::npos) return fail(EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(bytes);
  return true;
}

bool CopyItemAtPath(const std::string& from, const std::string& to, unsigned mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode));
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool RemoveItemAtPath(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace lumen::mac
