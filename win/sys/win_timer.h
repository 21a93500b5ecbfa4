#pragma once
// Tick count and window timers. There is no message loop behind the bridge, so timers fire on
// one timer thread of the process (never on the thread that armed them); on Windows that is a
// timer queue's timer thread.
#include <cstdint>

namespace lumen::win {

struct WindowObject;
using HWND = WindowObject*;
using TIMERPROC = void (*)(HWND window, std::uint32_t message, std::uintptr_t id,
                           std::uint32_t time);

inline constexpr std::uint32_t WM_TIMER = 0x0113;

// Milliseconds since an arbitrary start, wrapping after about 49.7 days.
std::uint32_t GetTickCount();

// The window with the keyboard focus; the bridge has none, so null.
HWND GetActiveWindow();

// Arms (or re-arms, restarting its period) the timer (window, id): `proc` runs every `elapseMs`
// until KillTimer. Answers `id`, or 0 without a procedure. A null window is a key like any
// other, so re-arming never leaves a second timer behind.
std::uintptr_t SetTimer(HWND window, std::uintptr_t id, std::uint32_t elapseMs, TIMERPROC proc);

// Stops the timer; when it returns the procedure is no longer running for this timer (unless
// KillTimer was called from inside it), so the procedure's data may be released. False when no
// such timer exists.
bool KillTimer(HWND window, std::uintptr_t id);

}  // namespace lumen::win
