#include "common/os/file_lock.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "common/os/atomic_file.h"
#include "common/os/wait_pump.h"
#include "tests/common/os/lock_holder.h"
#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

using testing::LockHolder;
using testing::Slurp;
using testing::TempDir;

#ifndef _WIN32
// Several processes each read, bump and replace a counter many times; only if the lock really
// excludes the others does every increment survive.
TEST(ExclusiveFileLock, SerialisesReadModifyWriteAcrossProcesses) {
  TempDir dir;
  const std::string counter = dir / "counter";
  const std::string lockPath = dir / "counter.lock";
  ASSERT_TRUE(ReplaceFileContent(counter, "0").ok());
  constexpr int kProcesses = 4, kRounds = 60;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // Exclusion is the point here, not the deadline: wait as long as the others need.
        ExclusiveFileLock lock(lockPath, 0600, std::chrono::seconds(60));
        if (!lock.held()) ::_exit(2);
        int value = std::stoi(Slurp(counter));
        ::usleep(100);  // widen the window a missing lock would lose updates in
        if (!ReplaceFileContent(counter, std::to_string(value + 1)).ok()) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Slurp(counter), std::to_string(kProcesses * kRounds));
}
#else
// The same, with threads: a Windows lock belongs to its handle, so threads that each open their
// own exclude one another as processes do. (A test of separate processes needs the Windows form
// of starting programs.)
TEST(ExclusiveFileLock, SerialisesReadModifyWriteAcrossHandles) {
  TempDir dir;
  const std::string counter = dir / "counter";
  const std::string lockPath = dir / "counter.lock";
  ASSERT_TRUE(ReplaceFileContent(counter, "0").ok());
  constexpr int kThreads = 4, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ExclusiveFileLock lock(lockPath, 0600, std::chrono::seconds(60));
        if (!lock.held()) {
          ++failures;
          return;
        }
        int value = std::stoi(Slurp(counter));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!ReplaceFileContent(counter, std::to_string(value + 1)).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Slurp(counter), std::to_string(kThreads * kRounds));
}
#endif

TEST(ExclusiveFileLock, HeldUntilDestroyedThenFree) {
  TempDir dir;
  const std::string lockPath = dir / "x.lock";
  auto othersCanLock = [&] { return LockHolder(lockPath).held(); };
  {
    ExclusiveFileLock lock(lockPath);
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(lock.error(), 0);
    EXPECT_FALSE(othersCanLock());
  }
  EXPECT_TRUE(othersCanLock());
}

TEST(ExclusiveFileLock, ReportsWhyItCouldNotLock) {
  TempDir dir;
  ExclusiveFileLock lock(dir / "no-such-folder/x.lock");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), ENOENT);
}

// Counts the slices a waiting lock spends in the thread's pump, and can tell it to give up.
class CountingPump : public WaitPump {
 public:
  bool RunFor(std::chrono::milliseconds slice) override {
    ++slices;
    std::this_thread::sleep_for(slice);
    return slices < giveUpAfter;
  }
  int slices = 0;
  int giveUpAfter = 1 << 30;
};

TEST(ExclusiveFileLock, GivesUpAfterItsLimitOrWhenTheThreadStops) {
  TempDir dir;
  const std::string lockPath = dir / "held.lock";
  LockHolder other(lockPath);
  ASSERT_TRUE(other.held());

  CountingPump pump;
  SetThreadWaitPump(&pump);
  auto start = std::chrono::steady_clock::now();
  {
    ExclusiveFileLock lock(lockPath, 0600, std::chrono::milliseconds(300));
    EXPECT_FALSE(lock.held());
    EXPECT_TRUE(lock.busy());
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GT(pump.slices, 5) << "the wait must run in the thread's pump";

  pump.slices = 0;
  pump.giveUpAfter = 3;
  start = std::chrono::steady_clock::now();
  {
    ExclusiveFileLock lock(lockPath, 0600, std::chrono::seconds(30));
    EXPECT_TRUE(lock.busy());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(pump.slices, 3);
  SetThreadWaitPump(nullptr);

  // Released meanwhile: the waiter gets it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.Release();
  });
  ExclusiveFileLock lock(lockPath, 0600, std::chrono::seconds(10));
  release.join();
  EXPECT_TRUE(lock.held());
}

}  // namespace
}  // namespace lumen::os
