#include "mac/sys/task.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/os/spawn.h"
#include "common/os/wait_pump.h"

namespace lumen::mac {
namespace {

int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return WTERMSIG(wstatus);
  return wstatus;
}

// Returns the pid, or -1 with `error` set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, bool search,
            std::string* error) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Result<pid_t> started = os::SpawnProgram(program, argv, search);
  if (!started.ok()) {
    if (error) *error = started.message();
    return -1;
  }
  return *started;
}

int WaitFor(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return StatusOf(wstatus);
}

// Polls the child until it ends or `spendSlice` answers false. Answers its status when it ended
// (-1 when it cannot be waited for); nullopt when it still runs, and then it is reaped aside
// whenever it ends, so that it leaves no zombie.
std::optional<int> WaitWhile(pid_t pid, const std::function<bool()>& spendSlice) {
  for (;;) {
    int wstatus = 0;
    const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return StatusOf(wstatus);
    if (r < 0 && errno != EINTR) return -1;
    if (!spendSlice()) break;
  }
  std::thread([pid] { WaitFor(pid); }).detach();
  return std::nullopt;
}

}  // namespace

TaskResult RunTaskAndWait(const std::string& path, const std::vector<std::string>& args) {
  TaskResult result;
  if (path.empty() || path.find('\0') != std::string::npos) {
    result.error = "No executable path";
    return result;
  }
  pid_t pid = Spawn(path, args, false, &result.error);
  if (pid < 0) return result;
  result.launched = true;
  // Waits in slices so that, on the loader thread, other requests are served meanwhile and a
  // stopping program is not held up by the command (it is left running and reaped aside).
  std::chrono::milliseconds slice(1);
  const std::optional<int> status = WaitWhile(pid, [&slice] {
    if (!os::WaitSlice(slice)) return false;
    slice = std::min(slice * 2, std::chrono::milliseconds(20));
    return true;
  });
  result.abandoned = !status;
  result.status = status.value_or(0);
  return result;
}

BoundedResult RunProgramBounded(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  BoundedResult result;
  pid_t pid = Spawn(program, args, true, &result.error);
  if (pid < 0) return result;
  result.launched = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Still running at the deadline: it has taken the request and is left to end on its own.
  result.status = WaitWhile(pid, [deadline] {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  });
  if (result.status == -1) result.status.reset();
  return result;
}

}  // namespace lumen::mac
