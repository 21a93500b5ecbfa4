#pragma once
// An exclusive advisory lock on a lock file, held for the life of the object. Writers that read,
// change and replace a shared file take it around the whole sequence, so two processes never
// lose each other's change. The lock lives on a separate file because the data file itself is
// replaced by rename and so cannot carry it.
#include <sys/types.h>

#include <string>

namespace lumen::os {

class ExclusiveFileLock {
 public:
  // Opens `path` (creating it with `mode`, less the umask) and waits for the lock. The
  // descriptor is close-on-exec, so programs we start never hold our locks.
  explicit ExclusiveFileLock(const std::string& path, mode_t mode = 0600);
  ~ExclusiveFileLock();  // closing the descriptor releases the lock
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }  // the errno of the failed open or lock; 0 when held

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace lumen::os
