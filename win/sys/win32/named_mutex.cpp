#include "win/sys/named_mutex.h"

#include <windows.h>

#include <string>
#include <utility>

#include "common/text/utf.h"

namespace lumen::win {

NamedMutex NamedMutex::Create(const std::wstring& name) {
  NamedMutex mutex;
  mutex.path_ = text::WideToUtf8(name);
  // A name without "Global\" lives in this session's namespace: another user's instance, in
  // another session, has a mutex of its own. Initially owned, as the other platform's lock is.
  HANDLE handle = ::CreateMutexW(nullptr, TRUE, name.c_str());
  const DWORD error = ::GetLastError();
  if (handle == nullptr) {
    mutex.lastError_ = error != ERROR_SUCCESS ? error : kErrorAccessDenied;
    return mutex;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    // Another holder's mutex: the handle would keep it alive after its holder has gone, and a
    // later Create from this process must then own it.
    ::CloseHandle(handle);
    mutex.lastError_ = kErrorAlreadyExists;
    return mutex;
  }
  mutex.handle_ = handle;
  return mutex;
}

// The first instance's window is found by its window class and brought to the front by the
// window program itself; until that program is built for Windows there is nothing to announce
// and nobody to ask.
void NamedMutex::AnnounceWindow() {}

bool NamedMutex::AskOwnerToShowWindow() const { return false; }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      lastError_(other.lastError_),
      path_(std::move(other.path_)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) {
      ::ReleaseMutex(handle_);
      ::CloseHandle(handle_);
    }
    handle_ = std::exchange(other.handle_, nullptr);
    lastError_ = other.lastError_;
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedMutex::~NamedMutex() {
  if (handle_ == nullptr) return;
  // Release fails on a thread that is not the owner; closing the last handle ends the mutex
  // either way, which is what a later instance looks for.
  ::ReleaseMutex(handle_);
  ::CloseHandle(handle_);
}

}  // namespace lumen::win
