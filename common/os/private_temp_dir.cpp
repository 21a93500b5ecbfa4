#include "common/os/private_temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumen::os {

std::string PrivateTempDirPath() {
  std::string base = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') base = t;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/lumen-" + std::to_string(::geteuid());
}

Result<std::string> EnsurePrivateTempDir() {
  const std::string path = PrivateTempDirPath();
  auto refuse = [&](int code, const std::string& why) {
    return Failure{code, "private temporary folder " + path + " refused: " + why};
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return refuse(errno, std::string("cannot create it: ") + std::strerror(errno));
  // O_NOFOLLOW: a symbolic link in its place is refused, not followed to wherever it points.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return refuse(ELOOP, "it is a symbolic link");
    return refuse(error, error == ENOTDIR ? "it is not a folder" : std::strerror(error));
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  const int statError = errno;
  ::close(fd);
  if (!statted) return refuse(statError, std::strerror(statError));
  if (st.st_uid != ::geteuid())
    return refuse(EPERM, "it belongs to user " + std::to_string(st.st_uid) + ", not to us");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(EPERM, std::string("others may use it (mode ") + mode + ")");
  }
  return path;
}

}  // namespace lumen::os
