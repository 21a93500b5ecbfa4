#include "common/os/partial_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace lumen::os {

namespace {

// The umask without changing it (umask(2) can only read it by setting it, which races with
// other threads making files).
mode_t CurrentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return static_cast<mode_t>(mask);
}

}  // namespace

PartialFile::PartialFile(std::string target, unsigned mode) : target_(std::move(target)), mode_(mode) {
  std::size_t slash = target_.rfind('/');
  folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : target_.substr(0, slash));
}

PartialFile::~PartialFile() { Discard(); }

bool PartialFile::Fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

bool PartialFile::Open() {
  std::string pattern = folder_ + "/.lumen-download-XXXXXX.part";
  int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  fd_ = fd;
  hidden_ = std::move(pattern);
  return true;
}

bool PartialFile::Write(const char* data, std::size_t size) {
  if (error_ != 0) return false;
  if (fd_ < 0 && !Open()) return false;
  for (std::size_t done = 0; done < size;) {
    ssize_t w = ::write(fd_, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error is a full disk by another name.
    if (w <= 0) return Fail(w < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool PartialFile::Commit(Flush flush) {
  if (error_ != 0) return false;
  if (fd_ < 0 && !Open()) return false;
  // Flushed first: a crash after the rename must not trade a whole file for one with a hole.
  if (mode_ != 0 && ::fchmod(fd_, static_cast<mode_t>(mode_) & ~CurrentUmask() & 07777) != 0) return Fail(errno);
  struct stat existing {};
  bool replacing = ::lstat(target_.c_str(), &existing) == 0;
  if ((flush == Flush::kAlways || replacing) && ::fdatasync(fd_) != 0) return Fail(errno);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(errno);
  if (::rename(hidden_.c_str(), target_.c_str()) != 0) return Fail(errno);
  hidden_.clear();
  return true;
}

void PartialFile::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
  hidden_.clear();
}

}  // namespace lumen::os
