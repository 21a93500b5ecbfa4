// A serving program ends when it is asked to: each request reaches a child process that waits
// for it, whether it came while the child waited or before.
#include "common/os/stop_request.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/os/executable_path.h"
#include "common/os/spawn.h"
#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

using namespace std::chrono_literals;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// How a request comes: Ctrl+C, Ctrl+Break (Windows) or the signal's number (POSIX), and
// whether it comes before the child waits for it (between Install and Wait) or while it waits.
struct Ask {
  const char* name;
  int request;
  bool beforeWait;
};

#ifdef _WIN32
const Ask kAsks[] = {{"Ctrl+C while waiting", CTRL_C_EVENT, false},
                     {"Ctrl+Break while waiting", CTRL_BREAK_EVENT, false},
                     {"Ctrl+C before waiting", CTRL_C_EVENT, true}};
#else
const Ask kAsks[] = {{"SIGTERM while waiting", SIGTERM, false},
                     {"SIGINT while waiting", SIGINT, false},
                     {"SIGTERM before waiting", SIGTERM, true}};
#endif

#ifndef _WIN32
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
#endif

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Started with LUMEN_STOP_CHILD=<case number>:<folder>, this test program listens for a request
// to end (on POSIX it says "ready" in the folder, then its parent sends the signal; on Windows
// it sends the console event itself), and once asked writes "stopped" there and ends with 0.
// It never waits for more than 30 s in all.
const bool kIsChild = [] {
  const std::optional<std::string> setting = Environment("LUMEN_STOP_CHILD");
  if (!setting) return false;
  const Ask& ask = kAsks[std::stoi(setting->substr(0, setting->find(':')))];
  const std::string dir = setting->substr(setting->find(':') + 1);
  std::thread([dir] {
    std::this_thread::sleep_for(30s);
    Spit(dir + "/stopped", "never asked");
    std::_Exit(3);
  }).detach();
  StopRequest stop;
  if (!stop.Install()) std::_Exit(2);
#ifdef _WIN32
  // The event comes from the console this child has for itself, as a user's key would send it
  // (the console calls the handler on a thread of its own, so "before" is after a pause).
  auto send = [request = static_cast<DWORD>(ask.request), dir] {
    if (!::GenerateConsoleCtrlEvent(request, 0)) {
      Spit(dir + "/stopped", "GenerateConsoleCtrlEvent failed with " + std::to_string(::GetLastError()));
      std::_Exit(5);
    }
  };
  if (ask.beforeWait) {
    send();
    std::this_thread::sleep_for(300ms);
  } else {
    std::thread([send] {
      std::this_thread::sleep_for(300ms);
      send();
    }).detach();
  }
#else
  Spit(dir + "/ready", "");
  if (ask.beforeWait && !WaitForFile(dir + "/sent", 20s)) std::_Exit(4);
#endif
  stop.Wait();
  Spit(dir + "/stopped", "stopped");
  std::_Exit(0);
}();

#ifndef _WIN32
// The child's exit status within `limit`, or nullopt (the child is killed then).
std::optional<int> Reap(pid_t child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status;
    if (got < 0 || std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(StopRequest, EachSignalEndsTheWait) {
  const std::optional<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  for (std::size_t i = 0; i < std::size(kAsks); ++i) {
    const Ask& ask = kAsks[i];
    SCOPED_TRACE(ask.name);
    TempDir dir;
    ::setenv("LUMEN_STOP_CHILD", (std::to_string(i) + ":" + dir.path()).c_str(), 1);
    Result<pid_t> child = SpawnProgram(*self, {"child"}, false);
    ::unsetenv("LUMEN_STOP_CHILD");
    ASSERT_TRUE(child.ok()) << child.message();
    if (!WaitForFile(dir / "ready", 20s)) {
      Reap(*child, 0ms);
      FAIL() << "the child never got ready";
    }
    ASSERT_EQ(::kill(*child, ask.request), 0);
    if (ask.beforeWait) Spit(dir / "sent", "");
    const std::optional<int> status = Reap(*child, 20s);
    ASSERT_TRUE(status.has_value()) << "the child did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    EXPECT_EQ(Slurp(dir / "stopped"), "stopped");
  }
}

// Once it is gone, what was there before is back.
TEST(StopRequest, PutsBackThePreviousHandlers) {
  struct sigaction ignore {}, savedInt {}, savedTerm {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &savedInt), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &savedTerm), 0);
  {
    StopRequest stop;
    ASSERT_TRUE(stop.Install());
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
  for (int number : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << number;
  }
  ::sigaction(SIGINT, &savedInt, nullptr);
  ::sigaction(SIGTERM, &savedTerm, nullptr);
}
#else
// Wine's ntdll says which Wine it is; Windows' has no such export.
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(StopRequest, EachConsoleEventEndsTheWait) {
  const std::optional<std::string> self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  for (std::size_t i = 0; i < std::size(kAsks); ++i) {
    const Ask& ask = kAsks[i];
    SCOPED_TRACE(ask.name);
    if (ask.request == CTRL_BREAK_EVENT && UnderWine()) {
      std::printf("Ctrl+Break is not tested under Wine: its consoles send Ctrl+C alone\n");
      continue;
    }
    TempDir dir;
    ::SetEnvironmentVariableA("LUMEN_STOP_CHILD", (std::to_string(i) + ":" + dir.path()).c_str());
    // A console of its own without a window: the event reaches the child and nothing else (and
    // under Wine no desktop program is started that would outlive the test).
    std::wstring commandLine = L"stop-request-child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring program = std::filesystem::u8path(*self).wstring();
    const BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                          FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                          &process);
    ::SetEnvironmentVariableA("LUMEN_STOP_CHILD", nullptr);
    ASSERT_TRUE(started) << "CreateProcessW failed with " << ::GetLastError();
    ::CloseHandle(process.hThread);
    const DWORD waited = ::WaitForSingleObject(process.hProcess, 20000);
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 9);
    DWORD code = 9;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Slurp(dir / "stopped"), "stopped");
  }
}
#endif

}  // namespace
}  // namespace lumen::os
