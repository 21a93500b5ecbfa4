#include "common/os/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/os/file_lock.h"
#include "tests/common/os/temp_dir.h"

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
