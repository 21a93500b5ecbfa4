// Threads as the runtime library starts them: the procedure's argument, the id, the bounded wait
// and closing a handle while the thread still runs.
#include "win/sys/win_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace lumen::win {
namespace {

std::uint32_t CurrentThreadId() {
#ifdef _WIN32
  return ::GetCurrentThreadId();
#else
  return static_cast<std::uint32_t>(::gettid());
#endif
}

struct Gate {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint32_t> id{0};
};

unsigned Held(void* argument) {
  auto& gate = *static_cast<Gate*>(argument);
  gate.id = CurrentThreadId();
  // Bounded, so that a failed test leaves no thread behind for long.
  for (int i = 0; i < 1000 && !gate.release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gate.ended = true;
  return 0;
}

bool Within(std::chrono::seconds limit, const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return flag;
}

TEST(WinThread, RunsTheProcedureAndWaitsWithinItsLimit) {
  Gate gate;
  std::uint32_t id = 0;
  HANDLE thread = BeginThreadEx(Held, &gate, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, CurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(gate.ended);
  gate.release = true;
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(gate.ended);
  EXPECT_EQ(gate.id, id) << "the id is the thread's own";
  // Once ended it stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(WinThread, AClosedHandleLeavesTheThreadRunningToItsEnd) {
  Gate gate;
  HANDLE thread = BeginThreadEx(Held, &gate, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(gate.ended);
  gate.release = true;
  EXPECT_TRUE(Within(std::chrono::seconds(10), gate.ended));
}

TEST(WinThread, NothingToStartOrWaitFor) {
  std::uint32_t id = 7;
  EXPECT_EQ(BeginThreadEx(nullptr, nullptr, &id), nullptr);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_FALSE(CloseHandle(nullptr));
}

}  // namespace
}  // namespace lumen::win
