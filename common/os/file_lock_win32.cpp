#include "common/os/file_lock.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/os/wait_pump.h"
#include "common/os/win32_files.h"

namespace lumen::os {

using std::chrono::milliseconds;

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, mode_t,
                                     std::optional<milliseconds> limit) {
  // Shared for reading, writing and deletion: the lock is the byte range below, not the open,
  // so a waiter (or someone cleaning the folder up) is never refused the file itself. The handle
  // is not inheritable (no security attributes say so).
  HANDLE file = ::CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = win32::ErrnoOf(::GetLastError());
    return;
  }
  // LockFileEx can wait, but only without a limit or through an event that a second handle's
  // release never signals; so it is polled, as flock is, with a step that grows so that a short
  // hold costs little latency and a long one little CPU. The whole range, beyond any size the
  // file may reach, is what every lock of ours takes.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(DefaultLockWait());
  milliseconds step(1);
  for (;;) {
    OVERLAPPED from_start{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &from_start)) {
      handle_ = file;
      return;
    }
    const DWORD failure = ::GetLastError();
    if (failure == ERROR_LOCK_VIOLATION || failure == ERROR_IO_PENDING) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline -
                                                           std::chrono::steady_clock::now());
      if (left.count() > 0 && WaitSlice(std::min(step, left))) {
        step = std::min(step * 2, milliseconds(25));
        continue;
      }
      error_ = EWOULDBLOCK;
    } else {
      error_ = win32::ErrnoOf(failure);
    }
    ::CloseHandle(file);
    return;
  }
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (handle_ == nullptr) return;
  // Closing alone releases the lock only when the system gets round to it; unlocking first
  // frees it for the next waiter at once.
  OVERLAPPED from_start{};
  ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, MAXDWORD, MAXDWORD, &from_start);
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

}  // namespace lumen::os
