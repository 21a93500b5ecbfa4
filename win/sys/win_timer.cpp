/*
 * Runs window timers on one detached thread that the first Set starts. Timers are keyed by
 * (window, id) in a map guarded by mutex_. Set stores or replaces an entry and wakes the thread.
 * Run picks the earliest due timer and either sleeps until it is due or moves its due time on and
 * calls its procedure with the lock released, recording the key in running_. Kill erases the entry
 * and then waits on done_ until any call for that key ends, unless it is called on the timer
 * thread itself.
 */
#include "win/sys/win_timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace lumen::win {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<HWND, std::uintptr_t>;

struct Timer {
  Clock::time_point due;
  std::chrono::milliseconds period;
  TIMERPROC proc;
};

// One thread serves every timer of the process; it lives as long as the process.
class TimerThread {
 public:
  static TimerThread& Instance() {
    static TimerThread* instance = new TimerThread;  // never destroyed: timers may fire at exit
    return *instance;
  }

  std::uintptr_t Set(HWND window, std::uintptr_t id, std::uint32_t elapseMs, TIMERPROC proc) {
    if (!proc) return 0;
    std::lock_guard lock(mutex_);
    // A zero elapse becomes 1 ms, as a zero period would make the timer due again straight after
    // every call.
    auto period = std::chrono::milliseconds(elapseMs == 0 ? 1 : elapseMs);
    // Assigning to an existing key replaces that timer, so its due time restarts from now.
    timers_[{window, id}] = Timer{Clock::now() + period, period, proc};
    // started_ is read and set under mutex_, so only one timer thread is ever started.
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    // Run may be sleeping until a later due time, so it is woken to see a timer that is due
    // sooner.
    wake_.notify_all();
    return id;
  }

  bool Kill(HWND window, std::uintptr_t id) {
    std::unique_lock lock(mutex_);
    bool existed = timers_.erase({window, id}) > 0;
    // Wait out a call in progress, unless this is that call.
    done_.wait(lock, [&] {
      // runner_ lets a procedure kill its own timer without waiting for itself; when it kills a
      // different timer, running_ holds another key, so there is no wait either.
      return !running_ || *running_ != Key{window, id} || runner_ == std::this_thread::get_id();
    });
    return existed;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    runner_ = std::this_thread::get_id();
    while (true) {
      if (timers_.empty()) {
        // Spurious wakeups are harmless because the loop checks the map again.
        wake_.wait(lock);
        continue;
      }
      auto next = timers_.begin();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due < next->second.due) next = it;
      if (Clock::now() < next->second.due) {
        // While wait_until is waiting, Kill may erase this entry and leave next dangling, so the
        // time is copied first.
        const Clock::time_point due = next->second.due;  // the timer may go while we wait
        wake_.wait_until(lock, due);
        continue;  // the set may have changed meanwhile
      }
      Key key = next->first;
      TIMERPROC proc = next->second.proc;
      // The next due time counts from when the call is made; due at 100 ms, fired at 105 ms with
      // period 50 gives 155 ms.
      next->second.due = Clock::now() + next->second.period;
      running_ = key;
      // The procedure runs without the lock, so it can call SetTimer or KillTimer; it uses the
      // copied key and proc because its entry may be erased meanwhile.
      lock.unlock();
      proc(key.first, WM_TIMER, key.second, GetTickCount());
      lock.lock();
      running_.reset();
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::map<Key, Timer> timers_;
  std::optional<Key> running_;
  std::thread::id runner_;
  bool started_ = false;
};

}  // namespace

std::uint32_t GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::now().time_since_epoch());
  // The cast keeps the low 32 bits, so the count wraps every 2^32 ms.
  return static_cast<std::uint32_t>(ms.count());
}

HWND GetActiveWindow() { return nullptr; }

std::uintptr_t SetTimer(HWND window, std::uintptr_t id, std::uint32_t elapseMs, TIMERPROC proc) {
  return TimerThread::Instance().Set(window, id, elapseMs, proc);
}

bool KillTimer(HWND window, std::uintptr_t id) { return TimerThread::Instance().Kill(window, id); }

}  // namespace lumen::win
