#include "win/sys/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/os/private_temp_dir.h"
#include "common/text/utf.h"

namespace lumen::win {

namespace {

// A directory only this user can reach, or "" when there is none.
std::string LockDirectory(std::uint32_t& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return runtime;
  }
  // Without a runtime directory, the user's private temporary folder, under the one check that
  // every user of that folder relies on: anyone may create names under /tmp, so a folder that
  // someone else made, a link in its place or a folder others may enter is refused.
  Result<std::string> dir = os::EnsurePrivateTempDir();
  if (!dir.ok()) {
    error = FileErrorFromErrno(dir.code(), kErrorAccessDenied);
    return {};
  }
  return *dir;
}

// Mutex names may hold characters a file name cannot; those become '_'.
std::string FileNameFor(const std::wstring& name) {
  std::string file = text::WideToUtf8(name);
  for (char& c : file) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return file + ".lock";
}

}  // namespace

NamedMutex NamedMutex::Create(const std::wstring& name) {
  NamedMutex mutex;
  std::string dir = LockDirectory(mutex.lastError_);
  if (dir.empty()) return mutex;
  mutex.path_ = dir + "/" + FileNameFor(name);
  // Close-on-exec: programs this process starts must not inherit (and so keep) the lock.
  int fd = ::open(mutex.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    mutex.lastError_ = errno == ENOENT ? kErrorPathNotFound : kErrorAccessDenied;
    return mutex;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    mutex.lastError_ = errno == EWOULDBLOCK ? kErrorAlreadyExists : kErrorAccessDenied;
    ::close(fd);
    return mutex;
  }
  mutex.fd_ = fd;
  return mutex;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lastError_(other.lastError_),
      path_(std::move(other.path_)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    lastError_ = other.lastError_;
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  // Closing the only descriptor releases the lock; the file stays, as removing it would race
  // with a starting instance that has just opened it.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace lumen::win
