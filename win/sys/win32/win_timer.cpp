// Comes before windows.h, whose WM_TIMER macro would otherwise rename its constant.
#include "win/sys/win_timer.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace lumen::win {
namespace {

// The bridge's threads run no message loop, so window timers would never fire there: the
// timers are a timer queue's, each procedure run in the queue's one timer thread.
struct Timer {
  HWND window;
  std::uintptr_t id;
  TIMERPROC proc;
  ::HANDLE queued = nullptr;
};

using Key = std::pair<HWND, std::uintptr_t>;

std::mutex g_mutex;
std::map<Key, std::unique_ptr<Timer>>& Timers() {
  static auto* timers = new std::map<Key, std::unique_ptr<Timer>>;  // timers may fire at exit
  return *timers;
}

// Set while a procedure runs on the timer thread: a timer ended from there cannot wait for the
// thread it is on.
thread_local bool t_inProcedure = false;

void CALLBACK Fire(void* parameter, BOOLEAN) {
  // A timer that is ended waits for this call to finish before its record goes, so the record
  // is read here, before the procedure may end it.
  const Timer timer = *static_cast<Timer*>(parameter);
  t_inProcedure = true;
  timer.proc(timer.window, WM_TIMER, timer.id, ::GetTickCount());
  t_inProcedure = false;
}

// Ends the queued timer; unless called from a procedure, it is not running when this returns.
void Stop(std::unique_ptr<Timer> timer) {
  // A timer ended in its own procedure (or another's: there is one timer thread) cannot be
  // waited for; the running call has already read the record.
  ::DeleteTimerQueueTimer(nullptr, timer->queued, t_inProcedure ? nullptr : INVALID_HANDLE_VALUE);
}

}  // namespace

std::uint32_t GetTickCount() { return ::GetTickCount(); }

HWND GetActiveWindow() { return nullptr; }

std::uintptr_t SetTimer(HWND window, std::uintptr_t id, std::uint32_t elapseMs, TIMERPROC proc) {
  if (!proc) return 0;
  const DWORD period = elapseMs == 0 ? 1 : elapseMs;
  auto timer = std::make_unique<Timer>(Timer{window, id, proc});
  std::unique_ptr<Timer> replaced;
  {
    std::lock_guard lock(g_mutex);
    auto& slot = Timers()[{window, id}];
    replaced = std::move(slot);
    slot = std::move(timer);
  }
  // Re-arming restarts the period: the old timer goes before the new one is queued.
  if (replaced) Stop(std::move(replaced));
  std::lock_guard lock(g_mutex);
  auto found = Timers().find({window, id});
  if (found == Timers().end()) return id;  // killed meanwhile
  if (!::CreateTimerQueueTimer(&found->second->queued, nullptr, Fire, found->second.get(), period,
                               period, WT_EXECUTEINTIMERTHREAD)) {
    Timers().erase(found);
    return 0;
  }
  return id;
}

bool KillTimer(HWND window, std::uintptr_t id) {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(g_mutex);
    auto found = Timers().find({window, id});
    if (found == Timers().end()) return false;
    timer = std::move(found->second);
    Timers().erase(found);
  }
  if (timer->queued != nullptr) Stop(std::move(timer));
  return true;
}

}  // namespace lumen::win
