#include "win/sys/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/os/executable_path.h"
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
  // Whatever an earlier owner announced is no longer true.
  if (::ftruncate(fd, 0) != 0) {
    mutex.lastError_ = kErrorAccessDenied;
    ::close(fd);
    return mutex;
  }
  mutex.fd_ = fd;
  return mutex;
}

namespace {

// Only the window program beside this one is ever asked: a process id read from the file is
// signalled only while it still names that program, so a stale or planted number reaches nobody.
std::filesystem::path WindowProgram() {
  const std::optional<std::string> self = os::ExecutablePath();
  if (!self) return {};
  return std::filesystem::path(*self).parent_path() / "lumenwin-window";
}

}  // namespace

void NamedMutex::AnnounceWindow() {
  if (fd_ < 0) return;
  const std::string line = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd_, line.data(), line.size(), 0);
  }
}

bool NamedMutex::AskOwnerToShowWindow() const {
  if (path_.empty()) return false;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buffer[32] = {};
  const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (got <= 0) return false;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(buffer, &end, 10);
  if (errno != 0 || end == buffer || *end != '\n' || pid <= 1) return false;
  std::error_code error;
  const std::filesystem::path program = WindowProgram();
  const std::filesystem::path running =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (program.empty() || error || !std::filesystem::equivalent(running, program, error) || error)
    return false;
  return ::kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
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
