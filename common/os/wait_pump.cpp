/*
 * Keeps one pump per thread; WaitSlice passes the slice to it, or sleeps through it when none is
 * installed.
 */
#include "common/os/wait_pump.h"

#include <thread>

namespace lumen::os {

namespace {
thread_local WaitPump* threadPump = nullptr;
}  // namespace

void SetThreadWaitPump(WaitPump* pump) { threadPump = pump; }

bool WaitSlice(std::chrono::milliseconds slice) {
  if (threadPump != nullptr) return threadPump->RunFor(slice);
  std::this_thread::sleep_for(slice);
  return true;
}

}  // namespace lumen::os
