#pragma once
// The named mutex that keeps the program to one instance. On Windows it is the system's named
// mutex (CreateMutexW, in this session's namespace). Elsewhere it is an advisory lock (flock)
// on a file named after the mutex in $XDG_RUNTIME_DIR (else in the user's private temporary
// folder, common/os/private_temp_dir.h). Either way the system drops it when its holder exits,
// so a crashed instance never blocks the next.
#include <cstdint>
#include <string>

#include "win/sys/win_error.h"

namespace lumen::win {

class NamedMutex {
 public:
  // Creates the mutex, initially owned by this process. lastError() then tells the outcome as
  // CreateMutex's last error does: 0 when this process owns it, kErrorAlreadyExists when another
  // live holder has it, another Windows error code when it could not be created at all.
  static NamedMutex Create(const std::wstring& name);

  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex();  // releases ownership

#ifdef _WIN32
  bool owned() const { return handle_ != nullptr; }
#else
  bool owned() const { return fd_ >= 0; }
#endif
  std::uint32_t lastError() const { return lastError_; }
  // The lock file (on Windows the mutex's name), for messages.
  const std::string& path() const { return path_; }

  // For the owner: says in the lock file that this process has a window that comes to the
  // front when asked (SIGUSR1 here). Call only once the process takes that request, since the
  // signal ends a process that does not. Does nothing on Windows (see AskOwnerToShowWindow).
  void AnnounceWindow();
  // For an instance that found the mutex taken: asks the owner to bring its window to the front,
  // as a second instance on Windows would activate the first one's window. False when the owner
  // has announced no window (a headless instance, or one still starting) or cannot be asked.
  // Always false on Windows for now: there the first instance's window is found by its window
  // class and activated, which belongs with the window program, not yet built for Windows.
  bool AskOwnerToShowWindow() const;

 private:
  NamedMutex() = default;

#ifdef _WIN32
  void* handle_ = nullptr;  // the mutex's HANDLE
#else
  int fd_ = -1;
#endif
  std::uint32_t lastError_ = 0;
  std::string path_;
};

}  // namespace lumen::win
