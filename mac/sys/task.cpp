#include "mac/sys/task.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  pid_t pid = -1;
  if (int rc = os::SpawnProgram(program, argv, search, pid); rc != 0) {
    if (error) *error = "Could not start " + program + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int WaitFor(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return StatusOf(wstatus);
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
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      result.status = StatusOf(wstatus);
      return result;
    }
    if (r < 0 && errno != EINTR) {
      result.status = -1;
      return result;
    }
    if (!os::WaitSlice(slice)) break;
    slice = std::min(slice * 2, std::chrono::milliseconds(20));
  }
  result.abandoned = true;
  std::thread([pid] { WaitFor(pid); }).detach();
  return result;
}

BoundedResult RunProgramBounded(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  BoundedResult result;
  pid_t pid = Spawn(program, args, true, &result.error);
  if (pid < 0) return result;
  result.launched = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) {
      result.status = StatusOf(wstatus);
      return result;
    }
    if (r < 0 && errno != EINTR) return result;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: it has taken the request; reap it whenever it ends so it leaves no zombie.
  std::thread([pid] { WaitFor(pid); }).detach();
  return result;
}

}  // namespace lumen::mac
