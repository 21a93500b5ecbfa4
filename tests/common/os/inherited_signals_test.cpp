// What a program puts back first thing, whatever the program that started it left changed.
#include "common/os/inherited_signals.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#ifdef _WIN32
#include "common/os/executable_path.h"
#include "common/os/spawn.h"
#endif
#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

#ifndef _WIN32
TEST(ResetInheritedSignals, PutsBackTheDefaultsAndUnblocksEverything) {
  struct sigaction ignore {}, saved[4];
  ignore.sa_handler = SIG_IGN;
  const int numbers[] = {SIGCHLD, SIGINT, SIGTERM, SIGQUIT};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(numbers[i], &ignore, &saved[i]), 0);
  struct sigaction pipeBefore {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipeBefore), 0);
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &previous), 0);

  ResetInheritedSignals();

  for (int number : numbers) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << number;
  }
  struct sigaction pipeNow {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipeNow), 0);
  EXPECT_EQ(pipeNow.sa_handler, SIG_IGN) << "SIGPIPE is the parent's to decide";
  sigset_t mask;
  ASSERT_EQ(::sigprocmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGUSR1));

  for (int i = 0; i < 4; ++i) ::sigaction(numbers[i], &saved[i], nullptr);
  ::sigaction(SIGPIPE, &pipeBefore, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}
#else
// Whether Ctrl+C is ignored, as the process parameters record it (the flag SetConsoleCtrlHandler
// with no handler sets, and a child inherits). Read there because a test run under CTest (and
// any run under Wine) has no console to deliver a Ctrl+C to.
// GCC 12 takes the segment read in mingw-w64's NtCurrentTeb for an access out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
bool CtrlCIgnored() {
  // The field after ConsoleHandle in RTL_USER_PROCESS_PARAMETERS, which winternl.h leaves out.
  const auto* parameters = reinterpret_cast<const unsigned char*>(
      NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters);
  return (*reinterpret_cast<const ULONG*>(parameters + 0x18) & 1) != 0;
}
#pragma GCC diagnostic pop

// Started with LUMEN_SIGNALS_CHILD=<file>, this test program writes there whether it started
// with Ctrl+C ignored and whether it still is after ResetInheritedSignals, and ends.
const bool kIsChild = [] {
  char file[MAX_PATH];
  const DWORD got = ::GetEnvironmentVariableA("LUMEN_SIGNALS_CHILD", file, sizeof file);
  if (got == 0 || got >= sizeof file) return false;
  const bool before = CtrlCIgnored();
  ResetInheritedSignals();
  std::ofstream(std::string(file, got)) << before << CtrlCIgnored();
  ::ExitProcess(0);
}();

TEST(ResetInheritedSignals, HandsCtrlCBackToTheHandlers) {
  ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, TRUE));
  ASSERT_TRUE(CtrlCIgnored());
  ResetInheritedSignals();
  EXPECT_FALSE(CtrlCIgnored());
}

// The case it is for: a parent that ignores Ctrl+C passes that on to the programs it starts.
TEST(ResetInheritedSignals, UndoesWhatAChildInherits) {
  testing::TempDir dir;
  const std::string out = dir / "flags";
  const std::optional<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, TRUE));
  ::SetEnvironmentVariableA("LUMEN_SIGNALS_CHILD", out.c_str());
  Result<pid_t> child = SpawnProgram(*self, {"child"}, false);
  ::SetEnvironmentVariableA("LUMEN_SIGNALS_CHILD", nullptr);
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ASSERT_TRUE(child.ok()) << child.message();
  Result<unsigned long> code = WaitForProgram(*child, std::chrono::seconds(60));
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(testing::Slurp(out), "10") << "inherited ignored, then handed back";
}
#endif

}  // namespace
}  // namespace lumen::os
