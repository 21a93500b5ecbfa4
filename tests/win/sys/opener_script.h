#pragma once
// A real opener program for tests: records its arguments and its process id, then either exits
// at once with $OPENER_EXIT or waits until the file named by $OPENER_HOLD appears.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lumen::win::testing_support {

inline std::string WriteOpenerScript(const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$#\" \"$@\" > \"$OPENER_RECORD.tmp\"\n"
                           "mv \"$OPENER_RECORD.tmp\" \"$OPENER_RECORD\"\n"
                           "echo $$ > \"$OPENER_RECORD.pid\"\n"
                           "if [ -n \"$OPENER_HOLD\" ]; then\n"
                           "  while [ ! -e \"$OPENER_HOLD\" ]; do sleep 0.02; done\n"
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

// Lets a waiting opener end (the hold file `release`) and waits until it is gone, so that no
// opener outlives its test's folder. `record` is the $OPENER_RECORD of that opener.
inline void ReleaseOpener(const std::string& release, const std::string& record) {
  std::ofstream(release).flush();
  // The opener writes its pid just after its record: on a loaded machine the test may get here
  // in between, and must not leave an opener waiting on a folder that is about to go.
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid <= 0; ++i) {
    std::ifstream(record + ".pid") >> pid;
    if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid > 0) GoneWithin(pid, std::chrono::seconds(10));
}

}  // namespace lumen::win::testing_support
