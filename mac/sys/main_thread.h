#pragma once
// Work handed to the program's main loop: GLib's default main context, which the window runs,
// and which the headless program runs on a thread of its own. Nothing runs the work while no
// loop runs that context.
#include <chrono>
#include <functional>

namespace lumen::mac {

// Runs `work` on the main loop soon, without waiting for it.
void PerformOnMainThread(std::function<void()> work);
// Runs `work` on the main loop once `delay` has passed, without waiting for it.
void PerformOnMainThreadAfterDelay(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace lumen::mac
