#pragma once
// A real opener program for tests: records its arguments and its process id, then either exits
// at once with $OPENER_EXIT or waits until the file named by $OPENER_HOLD appears (at most a
// minute, so that an opener a failed test forgot to release never outlives the run for long).
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumen::win::testing_support {

inline std::string WriteOpenerScript(const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "opener.sh";
  // The process id is in place before the record appears: a test that has seen the record can
  // always find the opener to release and wait for.
  std::ofstream(script) << "#!/bin/sh\n"
                           "echo $$ > \"$OPENER_RECORD.pid.tmp\"\n"
                           "mv \"$OPENER_RECORD.pid.tmp\" \"$OPENER_RECORD.pid\"\n"
                           "printf '%s\\n' \"$#\" \"$@\" > \"$OPENER_RECORD.tmp\"\n"
                           "mv \"$OPENER_RECORD.tmp\" \"$OPENER_RECORD\"\n"
                           "if [ -n \"$OPENER_HOLD\" ]; then\n"
                           "  n=0\n"
                           "  while [ ! -e \"$OPENER_HOLD\" ] && [ $n -lt 3000 ]; do\n"
                           "    sleep 0.02; n=$((n + 1))\n"
                           "  done\n"
                           "fi\n"
                           "exit \"${OPENER_EXIT:-0}\"\n";
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// True once the process is gone from the process table: ended and reaped.
inline bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The processes this process has started and not yet reaped, read from the process table at
// this moment. Spawning is synchronous (the child exists when the call that starts it returns),
// so "nothing was started" is checked here without waiting for anything.
inline std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid())
      children.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return children;
}

// Lets a waiting opener end (the hold file `release`) and waits until it is gone, so that no
// opener outlives its test's folder. `record` is the $OPENER_RECORD of that opener.
inline void ReleaseOpener(const std::string& release, const std::string& record) {
  std::ofstream(release).flush();
  pid_t pid = 0;
  std::ifstream(record + ".pid") >> pid;
  if (pid > 0) GoneWithin(pid, std::chrono::seconds(10));
}

}  // namespace lumen::win::testing_support
