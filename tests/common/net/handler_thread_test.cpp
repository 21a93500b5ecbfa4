// The flavours' handler thread: one job at a time, queued jobs run while one waits for a lock
// another process holds, and a bounded stop.
#include "common/net/handler_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/os/file_lock.h"
#include "tests/common/os/lock_holder.h"
#include "tests/common/os/temp_dir.h"

namespace lumen::net {
namespace {

using namespace std::chrono_literals;

// A lock file in a folder of its own, locked through a handle the code under test does not own.
struct HeldLock {
  HeldLock() : path(folder / "held.lock"), holder(path) {}
  os::testing::TempDir folder;
  std::string path;
  os::testing::LockHolder holder;
};

TEST(HandlerThread, QueuedJobsRunWhileOneWaitsForALockAnotherHolds) {
  HeldLock held;
  HandlerThread thread;
  std::promise<bool> waited;
  std::promise<std::chrono::steady_clock::time_point> quick;
  auto start = std::chrono::steady_clock::now();
  thread.Post([&] { waited.set_value(os::ExclusiveFileLock(held.path, 0600, 800ms).busy()); },
              [&] { waited.set_value(false); });
  thread.Post([&] { quick.set_value(std::chrono::steady_clock::now()); }, [] {});
  auto quickAt = quick.get_future().get();
  EXPECT_LT(quickAt - start, 400ms) << "the second job waited behind the lock";
  EXPECT_TRUE(waited.get_future().get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 750ms);
}

TEST(HandlerThread, ShutdownDropsQueuedJobsAndStopsAWaitingOne) {
  HeldLock held;
  HandlerThread thread;
  std::atomic<int> ran{0}, dropped{0};
  std::promise<void> started;
  thread.Post(
      [&] {
        started.set_value();
        // Nested runs happen inside this wait; it gives up when the thread stops.
        os::ExclusiveFileLock lock(held.path, 0600, 60s);
        if (lock.busy()) ++ran;
      },
      [&] { ++dropped; });
  started.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(thread.Shutdown(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(ran, 1);
  // After the stop, work is dropped at once on the caller's thread.
  thread.Post([&] { ++ran; }, [&] { ++dropped; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 1);
}

TEST(HandlerThread, AStuckJobIsLeftBehindWithinTheBound) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  {
    HandlerThread thread;
    std::promise<void> started;
    thread.Post(
        [&started, released] {
          started.set_value();
          released.wait();  // not a pumped wait: nothing can tell it to stop
        },
        [] {});
    started.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(thread.Shutdown(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  release->set_value();  // the detached thread finishes on its own
}

}  // namespace
}  // namespace lumen::net
