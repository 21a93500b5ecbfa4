#pragma once
// An exclusive advisory lock on a lock file, held for the life of the object. Writers that read,
// change and replace a shared file take it around the whole sequence, so two processes never
// lose each other's change. The lock lives on a separate file because the data file itself is
// replaced by rename and so cannot carry it.
//
// The wait is bounded: another process that holds the lock for longer than the limit makes the
// lock fail with EWOULDBLOCK (`busy()`), and the caller answers with its own "store busy" error.
// On a thread with a wait pump (common/os/wait_pump.h) the queued jobs run while it waits.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace lumen::os {

// How long a lock waits when its caller names no limit: the environment variable
// LUMEN_LOCK_WAIT_MS (milliseconds) when set, else 3 seconds.
std::chrono::milliseconds DefaultLockWait();

class ExclusiveFileLock {
 public:
  // Opens `path` (creating it with `mode`, less the umask) and waits up to `limit` (the
  // default above when not given) for the lock. The descriptor is close-on-exec (on Windows the
  // handle is not inherited), so programs we start never hold our locks. On Windows `mode` has
  // no counterpart: the file takes its folder's access list.
  explicit ExclusiveFileLock(const std::string& path, mode_t mode = 0600,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);
  ~ExclusiveFileLock();  // closing the descriptor (handle) releases the lock
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

#ifdef _WIN32
  bool held() const { return handle_ != nullptr; }
#else
  bool held() const { return fd_ >= 0; }
#endif
  int error() const { return error_; }  // the errno of the failed open or lock; 0 when held
  // Someone else held the lock for the whole wait (or the waiting thread was told to stop).
  bool busy() const { return error_ == EWOULDBLOCK; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // the locked file's HANDLE
#else
  int fd_ = -1;
#endif
  int error_ = 0;
};

}  // namespace lumen::os
