#include "common/os/spawn.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#include <shellapi.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/os/executable_path.h"
#include "common/os/file_lock.h"
#include "tests/common/os/temp_dir.h"

#ifndef _WIN32
extern char** environ;

namespace lumen::os {
namespace {

using testing::Slurp;
using testing::TempDir;

int WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs a shell snippet through SpawnProgram and returns its wait status.
int RunShell(const std::string& script, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Result<pid_t> pid = SpawnProgram("sh", argv, true);
  EXPECT_TRUE(pid.ok()) << pid.message();
  return pid.ok() ? WaitStatus(*pid) : -1;
}

// Descriptors the parent holds open without close-on-exec, at known numbers; the check script
// exits 0 when the child has none of them and still has its standard three.
class InheritedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    ASSERT_EQ(::dup2(sockets[0], kSocket), kSocket);
    ::close(sockets[0]);
    ::close(sockets[1]);
    int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, kFolder), kFolder);
    ::close(fd);
    lock_ = std::make_unique<ExclusiveFileLock>(dir_ / "held.lock");
    ASSERT_TRUE(lock_->held());
  }
  void TearDown() override {
    ::close(kSocket);
    ::close(kFolder);
  }
  static constexpr int kSocket = 61, kFolder = 62;
  const std::string script_ =
      "for n in 0 1 2; do [ -e /proc/$$/fd/$n ] || exit 3; done; "
      "[ -e /proc/$$/fd/61 ] && exit 4; [ -e /proc/$$/fd/62 ] && exit 5; "
      "for f in /proc/$$/fd/*; do case \"$(readlink \"$f\")\" in *held.lock) exit 6;; esac; done; "
      "exit 0";
  TempDir dir_;
  std::unique_ptr<ExclusiveFileLock> lock_;
};

TEST_F(InheritedDescriptors, ChildGetsOnlyStandardDescriptors) {
  int status = RunShell(script_);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same check against a plain spawn proves the script sees leaked descriptors.
TEST_F(InheritedDescriptors, CheckDetectsALeakInAPlainSpawn) {
  std::vector<std::string> args{"sh", "-c", script_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ), 0);
  int status = WaitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST(SpawnProgram, PassesArgumentsAsTheyAre) {
  TempDir dir;
  const std::string out = dir / "args";
  std::vector<std::string> args{"two words", "", "$(touch pwned)", "it's \"quoted\"", "-n", "*"};
  std::vector<std::string> extra{out};
  extra.insert(extra.end(), args.begin(), args.end());
  int status = RunShell("o=$1; shift; printf '%s\\n' \"$#\" \"$@\" > \"$o\"", extra);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected = std::to_string(args.size()) + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(Slurp(out), expected);
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"args"});
}

// Whatever this process blocks or ignores, the child starts with defaults.
TEST(SpawnProgram, ChildStartsWithDefaultSignals) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  struct sigaction ignore {}, oldTerm {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);

  // Read with shell built-ins only, so the figures are the shell's own as it was started, not
  // those of a moment when it waits for a child. The C library keeps two real-time signals of
  // its own (32, 33) ignored in a spawned child, so only the standard ones count.
  int masks = RunShell(
      "while read -r key value; do case $key in "
      "  SigBlk:) [ $((0x$value)) -eq 0 ] || exit 7;; "
      "  SigIgn:) [ $((0x$value & 0x7fffffff)) -eq 0 ] || exit 8;; "
      "esac; done < /proc/$$/status; exit 0");
  int killed = RunShell("kill -TERM $$; sleep 5; exit 9");

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(WIFEXITED(masks));
  EXPECT_EQ(WEXITSTATUS(masks), 0);
  ASSERT_TRUE(WIFSIGNALED(killed)) << killed;
  EXPECT_EQ(WTERMSIG(killed), SIGTERM);
}

TEST(SpawnProgram, ReportsErrorsWithoutStartingAnything) {
  struct Case {
    std::string program;
    std::vector<std::string> argv;
    bool search;
    int error;
  } cases[] = {
      {"lumen-no-such-program", {"lumen-no-such-program"}, true, ENOENT},
      {"/nonexistent/prog", {"prog"}, false, ENOENT},
      {"sh", {"sh"}, false, ENOENT},  // not searched: no "sh" in the current folder
      {"", {"x"}, true, EINVAL},
      {"sh", {}, true, EINVAL},
      {"sh", {"sh", std::string("-c\0exit 0", 9)}, true, EINVAL},
      {"plain", {"plain"}, false, EACCES},  // not executable
  };
  TempDir dir;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::Spit("plain", "#!/bin/sh\nexit 0\n");
  for (const auto& c : cases) {
    Result<pid_t> pid = SpawnProgram(c.program, c.argv, c.search);
    EXPECT_FALSE(pid.ok()) << c.program;
    EXPECT_EQ(pid.code(), c.error) << c.program;
    EXPECT_EQ(pid.message(), "Could not start " + c.program + ": " + std::strerror(c.error));
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace lumen::os

namespace lumen::os {
namespace {

// Runs ReplaceProgram in a child; the child's exit status, or 100 + the failure's code when the
// replacement failed and ReplaceProgram returned.
int StatusOfReplacement(const std::string& program, const std::vector<std::string>& argv) {
  pid_t child = ::fork();
  if (child == 0) {
    const Failure failure = ReplaceProgram(program, argv);
    ::_exit(100 + failure.code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceProgram, BecomesTheProgramOrSaysWhyNot) {
  EXPECT_EQ(StatusOfReplacement("/bin/sh", {"sh", "-c", "exit 7"}), 7);
  EXPECT_EQ(StatusOfReplacement("/nonexistent/lumenwin-window", {"lumenwin"}), 100 + ENOENT);
  EXPECT_EQ(StatusOfReplacement("/bin/sh", {}), 100 + EINVAL);
  EXPECT_EQ(StatusOfReplacement("/bin/sh", {"sh", std::string("a\0b", 3)}), 100 + EINVAL);
  EXPECT_EQ(StatusOfReplacement("", {"x"}), 100 + EINVAL);
  // A program that cannot be started leaves this one running, with the reason.
  const Failure failure = ReplaceProgram("/nonexistent/lumenwin-window", {"lumenwin"});
  EXPECT_EQ(failure.code, ENOENT);
  EXPECT_EQ(failure.message, "Could not start /nonexistent/lumenwin-window: No such file or directory");
}

}  // namespace
}  // namespace lumen::os
#else
namespace lumen::os {
namespace {

using testing::Slurp;
using testing::TempDir;
using namespace std::chrono_literals;

std::string Utf8(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  return text;
}

// This test program is its own child: started with LUMEN_SPAWN_CHILD set, it does what that
// says before the tests' main runs, and ends.
//   args:<file>  writes how many arguments it got and each one (as CommandLineToArgvW reads its
//                command line), a line each
//   sleep        sleeps 3 seconds
//   exit:<n>     exits with n
const bool kIsChild = [] {
  char mode[MAX_PATH];
  const DWORD got = ::GetEnvironmentVariableA("LUMEN_SPAWN_CHILD", mode, sizeof mode);
  if (got == 0 || got >= sizeof mode) return false;
  const std::string what(mode, got);
  if (what.starts_with("exit:")) ::ExitProcess(std::stoul(what.substr(5)));
  if (what == "sleep") {
    ::Sleep(3000);
    ::ExitProcess(0);
  }
  if (what.starts_with("args:")) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string out = std::to_string(count - 1) + "\n";
    for (int i = 1; i < count; ++i) out += Utf8(args[i]) + "\n";
    std::ofstream(what.substr(5), std::ios::binary) << out;
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}();

// Starts this program as a child doing `what`.
Result<pid_t> SpawnChild(const std::string& what, std::vector<std::string> argv = {"child"}) {
  const std::optional<std::string> self = ExecutablePath();
  EXPECT_TRUE(self.has_value());
  ::SetEnvironmentVariableA("LUMEN_SPAWN_CHILD", what.c_str());
  Result<pid_t> child = SpawnProgram(self.value_or(""), argv, false);
  ::SetEnvironmentVariableA("LUMEN_SPAWN_CHILD", nullptr);
  return child;
}

TEST(SpawnProgram, PassesArgumentsAsTheyAre) {
  TempDir dir;
  const std::string out = dir / "args";
  const std::vector<std::string> args{
      "two words", "", "it's \"quoted\"", "trailing\\", "back\\\\slash \\\"q", "-n",
      "*", "tab\there", "\\\\server\\share\\", "Gr\u00fc\u00dfe \U0001F600", "%PATH%"};
  std::vector<std::string> argv{"a child with blanks"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> child = SpawnChild("args:" + out, argv);
  ASSERT_TRUE(child.ok()) << child.message();
  Result<unsigned long> code = WaitForProgram(*child, 60s);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 0u);
  std::string expected = std::to_string(args.size()) + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(Slurp(out), expected);
}

// A file open without sharing stays shut to others for as long as any copy of its handle lives:
// once this process has closed its own, only a child that inherited one still holds it.
class InheritedHandles : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "held";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    file_ = ::CreateFileA(path_.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  // Whether the file is free once our own handle is closed.
  bool FreeAfterOurClose() {
    ::CloseHandle(file_);
    HANDLE again = ::CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (again == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(again);
    return true;
  }
  TempDir dir_;
  std::string path_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(InheritedHandles, ChildGetsOnlyTheStandardHandles) {
  Result<pid_t> child = SpawnChild("sleep");
  ASSERT_TRUE(child.ok()) << child.message();
  EXPECT_TRUE(FreeAfterOurClose());
  Result<unsigned long> code = WaitForProgram(*child, 60s);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 0u);
}

// The same check against a plain start that inherits everything proves it sees a leak.
TEST_F(InheritedHandles, CheckDetectsALeakInAPlainStart) {
  std::wstring self = std::wstring(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  std::wstring line = L"child";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ::SetEnvironmentVariableA("LUMEN_SPAWN_CHILD", "sleep");
  const bool started = ::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  ::SetEnvironmentVariableA("LUMEN_SPAWN_CHILD", nullptr);
  ASSERT_TRUE(started);
  EXPECT_FALSE(FreeAfterOurClose());
  ::TerminateProcess(process.hProcess, 1);
  ::WaitForSingleObject(process.hProcess, 10000);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(process.hThread);
}

TEST(WaitForProgram, ReturnsTheExitCodeWithinItsLimit) {
  for (unsigned long code : {0ul, 7ul, 0xC0000005ul}) {
    Result<pid_t> child = SpawnChild("exit:" + std::to_string(code));
    ASSERT_TRUE(child.ok()) << child.message();
    Result<unsigned long> got = WaitForProgram(*child, 60s);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(*got, code);
    EXPECT_EQ(WaitForProgram(*child, 1s).code(), ECHILD) << "reaped once only";
  }

  Result<pid_t> sleeper = SpawnChild("sleep");
  ASSERT_TRUE(sleeper.ok()) << sleeper.message();
  const auto start = std::chrono::steady_clock::now();
  Result<unsigned long> early = WaitForProgram(*sleeper, 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(early.code(), ETIMEDOUT);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  Result<unsigned long> late = WaitForProgram(*sleeper, 60s);
  ASSERT_TRUE(late.ok()) << late.message() << ": a child that was not waited out stays held";
  EXPECT_EQ(*late, 0u);
  EXPECT_EQ(WaitForProgram(static_cast<pid_t>(::GetCurrentProcessId()), 1s).code(), ECHILD);
}

// Found in the PATH with ".exe" added; otherwise nothing starts and the reason is given.
TEST(SpawnProgram, SearchesThePathOrSaysWhyNot) {
  Result<pid_t> shell = SpawnProgram("cmd", {"cmd", "/c", "exit 5"}, true);
  ASSERT_TRUE(shell.ok()) << shell.message();
  Result<unsigned long> code = WaitForProgram(*shell, 60s);
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 5u);

  struct Case {
    std::string program;
    std::vector<std::string> argv;
    bool search;
    int error;
  } cases[] = {
      {"lumen-no-such-program", {"lumen-no-such-program"}, true, ENOENT},
      {"C:\\nonexistent\\prog.exe", {"prog"}, false, ENOENT},
      {"cmd", {"cmd"}, false, ENOENT},  // not searched: no "cmd" in the current folder
      {"", {"x"}, true, EINVAL},
      {"cmd", {}, true, EINVAL},
      {"cmd", {"cmd", std::string("/c\0exit 0", 9)}, true, EINVAL},
      {"cmd", {"say \"hi\""}, true, EINVAL},  // a quote in the program's own name
      {"plain.exe", {"plain"}, false, ENOEXEC},  // not a program
  };
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  testing::Spit("plain.exe", "exit 0\n");
  for (const auto& c : cases) {
    Result<pid_t> pid = SpawnProgram(c.program, c.argv, c.search);
    EXPECT_FALSE(pid.ok()) << c.program;
    EXPECT_EQ(pid.code(), c.error) << c.program << ": " << pid.message();
    EXPECT_EQ(pid.message(), "Could not start " + c.program + ": " + std::strerror(c.error));
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace lumen::os
#endif
