// Comes before windows.h, whose INFINITE and WAIT_* macros would otherwise rename its constants.
#include "win/sys/win_thread.h"

#include <process.h>
#include <windows.h>

#include <memory>

namespace lumen::win {

struct ThreadObject {
  ::HANDLE thread = nullptr;
};

namespace {

struct Start {
  unsigned (*proc)(void*);
  void* argument;
};

unsigned __stdcall Run(void* start) {
  const std::unique_ptr<Start> own(static_cast<Start*>(start));
  return own->proc(own->argument);
}

}  // namespace

HANDLE BeginThreadEx(unsigned (*proc)(void*), void* argument, std::uint32_t* threadId) {
  if (!proc) return nullptr;
  auto start = std::make_unique<Start>(Start{proc, argument});
  unsigned id = 0;
  // The runtime library's own thread start, so that the C runtime is set up for the thread.
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, Run, start.get(), 0, &id);
  if (thread == 0) return nullptr;
  start.release();  // the thread owns it now
  if (threadId) *threadId = id;
  return new ThreadObject{reinterpret_cast<::HANDLE>(thread)};
}

std::uint32_t WaitForSingleObject(HANDLE thread, std::uint32_t timeoutMs) {
  if (!thread) return WAIT_FAILED;
  return ::WaitForSingleObject(thread->thread, timeoutMs);
}

bool CloseHandle(HANDLE thread) {
  if (!thread) return false;
  const bool closed = ::CloseHandle(thread->thread);
  delete thread;
  return closed;
}

}  // namespace lumen::win
