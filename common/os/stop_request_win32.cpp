#include "common/os/stop_request.h"

#include <windows.h>

#include <atomic>

namespace lumen::os {

namespace {

// The console calls the handler on a thread of its own; it only sets the event.
std::atomic<HANDLE> stopEvent{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  HANDLE wake = stopEvent.load();
  if (wake == nullptr) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::SetEvent(wake);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this returns: give the serving thread a moment to
      // stop cleanly (it ends the process itself when done).
      ::SetEvent(wake);
      ::Sleep(3000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

struct StopRequest::Impl {
  HANDLE event = nullptr;
  bool installed = false;
};

StopRequest::StopRequest() : impl_(new Impl) {}

bool StopRequest::Install() {
  impl_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->event == nullptr) return false;
  stopEvent.store(impl_->event);
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return false;
  // A console program started from another one may have inherited Ctrl+C as ignored.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  impl_->installed = true;
  return true;
}

void StopRequest::Wait() {
  if (impl_->event != nullptr) ::WaitForSingleObject(impl_->event, INFINITE);
}

StopRequest::~StopRequest() {
  if (impl_->installed) ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  stopEvent.store(nullptr);
  if (impl_->event != nullptr) ::CloseHandle(impl_->event);
  delete impl_;
}

}  // namespace lumen::os
