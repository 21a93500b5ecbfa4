#pragma once
// Waiting without holding others up. A thread that serves queued work one job at a time (a
// flavour's bridge thread) installs a pump; a job on it that has to wait for something outside
// the process (a lock another process holds, a program it started) waits in slices and lets the
// queued jobs run in between, the way a single-threaded Windows apartment pumps its messages
// while it waits. Without a pump a slice is plain sleep.
#include <chrono>

namespace lumen::os {

class WaitPump {
 public:
  virtual ~WaitPump() = default;
  // Runs queued work, or sleeps, for about `slice`. False when the thread's owner is stopping:
  // the waiter should give up at once.
  virtual bool RunFor(std::chrono::milliseconds slice) = 0;
};

// Installs `pump` for the calling thread; nullptr removes it.
void SetThreadWaitPump(WaitPump* pump);

// Spends about `slice` usefully: in the calling thread's pump when it has one, else asleep.
// False when the waiter should give up.
bool WaitSlice(std::chrono::milliseconds slice);

}  // namespace lumen::os
