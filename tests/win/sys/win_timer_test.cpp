// Window timers without a message loop: where and how often the procedure runs, re-arming,
// and what KillTimer promises about a procedure in progress.
#include "win/sys/win_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumen::win {
namespace {

using namespace std::chrono_literals;

// What the procedures see; one test at a time uses it.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> otherCalls{0};
  std::atomic<bool> wrongArguments{false};
  std::atomic<bool> onArmingThread{false};
  std::thread::id armingThread;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
};
Seen* g_seen = nullptr;

HWND const kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x1000});

void Count(HWND window, std::uint32_t message, std::uintptr_t id, std::uint32_t) {
  if (window != kWindow || message != WM_TIMER || id != 7) g_seen->wrongArguments = true;
  if (std::this_thread::get_id() == g_seen->armingThread) g_seen->onArmingThread = true;
  ++g_seen->calls;
}

void CountOther(HWND, std::uint32_t, std::uintptr_t, std::uint32_t) { ++g_seen->otherCalls; }

void KillsItself(HWND window, std::uint32_t, std::uintptr_t id, std::uint32_t) {
  ++g_seen->calls;
  if (!KillTimer(window, id)) g_seen->wrongArguments = true;
}

void Slow(HWND, std::uint32_t, std::uintptr_t, std::uint32_t) {
  g_seen->inside = true;
  std::this_thread::sleep_for(200ms);
  g_seen->finished = true;
}

template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  return condition();
}

class WinTimer : public testing::Test {
 protected:
  void SetUp() override {
    seen_.armingThread = std::this_thread::get_id();
    g_seen = &seen_;
  }
  void TearDown() override {
    KillTimer(kWindow, 7);
    KillTimer(nullptr, 7);
    g_seen = nullptr;
  }
  Seen seen_;
};

TEST_F(WinTimer, FiresRepeatedlyOnAnotherThreadUntilKilled) {
  EXPECT_EQ(SetTimer(kWindow, 7, 10, Count), 7u);
  EXPECT_TRUE(Within(10s, [&] { return seen_.calls >= 3; }));
  EXPECT_TRUE(KillTimer(kWindow, 7));
  const int after = seen_.calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen_.calls, after) << "a killed timer fired";
  EXPECT_FALSE(seen_.wrongArguments);
  EXPECT_FALSE(seen_.onArmingThread);
  EXPECT_FALSE(KillTimer(kWindow, 7)) << "killed twice";
}

TEST_F(WinTimer, ReArmingReplacesTheTimerAndANullWindowIsAKeyOfItsOwn) {
  ASSERT_EQ(SetTimer(kWindow, 7, 10, CountOther), 7u);
  ASSERT_EQ(SetTimer(kWindow, 7, 10, Count), 7u);
  const int before = seen_.otherCalls;
  EXPECT_TRUE(Within(10s, [&] { return seen_.calls >= 3; }));
  EXPECT_EQ(seen_.otherCalls, before) << "the replaced procedure still runs";
  ASSERT_EQ(SetTimer(nullptr, 7, 10, CountOther), 7u);
  EXPECT_TRUE(Within(10s, [&] { return seen_.otherCalls >= before + 3; }));
  EXPECT_TRUE(KillTimer(kWindow, 7));
  EXPECT_TRUE(KillTimer(nullptr, 7));
  EXPECT_FALSE(KillTimer(kWindow, 7));
}

TEST_F(WinTimer, AProcedureMayKillItsOwnTimer) {
  ASSERT_EQ(SetTimer(kWindow, 7, 5, KillsItself), 7u);
  EXPECT_TRUE(Within(10s, [&] { return seen_.calls >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_FALSE(seen_.wrongArguments);
  EXPECT_FALSE(KillTimer(kWindow, 7));
}

TEST_F(WinTimer, KillTimerReturnsOnlyOnceTheProcedureInProgressHasEnded) {
  ASSERT_EQ(SetTimer(kWindow, 7, 5, Slow), 7u);
  ASSERT_TRUE(Within(10s, [&] { return bool(seen_.inside); }));
  EXPECT_TRUE(KillTimer(kWindow, 7));
  EXPECT_TRUE(seen_.finished);
}

TEST_F(WinTimer, NoProcedureNoTimer) {
  EXPECT_EQ(SetTimer(kWindow, 7, 10, nullptr), 0u);
  EXPECT_FALSE(KillTimer(kWindow, 7));
  EXPECT_EQ(GetActiveWindow(), nullptr);
}

TEST(TickCount, CountsMilliseconds) {
  const std::uint32_t start = GetTickCount();
  std::this_thread::sleep_for(100ms);
  // Unsigned difference: right across the wrap as well. The platform's tick may lag by a
  // scheduler period.
  const std::uint32_t elapsed = GetTickCount() - start;
  EXPECT_GE(elapsed, 60u);
  EXPECT_LT(elapsed, 60000u);
}

}  // namespace
}  // namespace lumen::win
