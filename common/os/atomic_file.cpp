#include "common/os/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os/random.h"

namespace lumen::os {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string RandomSuffix() {
  std::uint8_t raw[8];
  const std::size_t got = FillRandom(raw).ok() ? sizeof raw : 0;
  // Without the kernel's randomness the name still only needs to be unlikely to clash; O_EXCL
  // guarantees it is ours.
  static thread_local std::uint64_t fallback = static_cast<std::uint64_t>(::getpid()) << 32;
  std::string suffix;
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    std::uint8_t v = i < got ? raw[i] : static_cast<std::uint8_t>(++fallback * 2654435761u >> 7);
    suffix += kAlphabet[v % (sizeof kAlphabet - 1)];
  }
  return suffix;
}

// A hidden name in the target's folder, so the rename stays on one file system and the
// temporary never shows up in a folder the user browses. A name too long to extend falls back
// to a fixed stem.
std::string TempPrefix(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() + 10 > NAME_MAX) base = "lumen";
  return folder + "." + base + ".";
}

int OpenTemp(const std::string& path, mode_t mode, std::string& temp) {
  const std::string prefix = TempPrefix(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix + RandomSuffix();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int WriteAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

thread_local ReplaceTrace* t_trace = nullptr;

// Reports a finished system call's step to the test trace; passes its result and errno on.
int Traced(std::string_view step, int result) {
  if (t_trace && *t_trace) {
    const int saved = errno;
    (*t_trace)(step);
    errno = saved;
  }
  return result;
}

}  // namespace

void SetReplaceTraceForTesting(ReplaceTrace* trace) { t_trace = trace; }

Result<> ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t mode) {
  auto failed = [&path](const char* what, int error) {
    return Failure{error, std::string(what) + " " + path + ": " + std::strerror(error)};
  };
  constexpr const char* kCreate = "Could not create a temporary file for";
  if (path.empty() || path.find('\0') != std::string::npos) return failed(kCreate, EINVAL);
  std::string temp;
  const int fd = OpenTemp(path, mode, temp);
  if (fd < 0) return failed(kCreate, errno);

  int error = 0;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      ::fchmod(fd, old.st_mode & 07777) != 0)
    error = errno;
  if (error == 0) error = Traced("write", WriteAll(fd, bytes));
  if (error == 0 && Traced("fsync", ::fsync(fd)) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return failed("Could not write", error);
  }
  if (Traced("rename", ::rename(temp.c_str(), path.c_str())) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    return failed("Could not replace", error);
  }
  // The rename itself lives in the folder: flush it too, or a crash may bring the old file back.
  // The new content is in place either way, so a failure here is not the caller's failure.
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    Traced("fsync folder", ::fsync(dir));
    ::close(dir);
  }
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  const std::string prefix = TempPrefix(path);
  const std::size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(stem) || name.size() == stem.size()) continue;
    const std::string_view suffix = name.substr(stem.size());
    if (suffix.find_first_not_of(kAlphabet) != std::string_view::npos) continue;
    // Never follows a link: unlinkat removes the name, whatever it points to.
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace lumen::os
