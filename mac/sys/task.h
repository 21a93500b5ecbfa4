#pragma once
// Starting programs without a shell (posix_spawn): the executable and each argument are passed
// as they are, never interpreted. The child keeps standard input, output and error and nothing
// else of ours (no sockets, no lock files).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumen::mac {

struct TaskResult {
  bool launched = false;
  int status = 0;       // exit code, or the signal number when a signal ended it
  std::string error;    // why it could not be started
  bool abandoned = false;  // the waiting thread was told to stop first: no status
};

// Starts `path` (a path, not searched in PATH) with `args` and waits for it to end. On a thread
// with a wait pump (common/os/wait_pump.h) queued work runs meanwhile, and the wait is
// abandoned when that thread is stopping.
TaskResult RunTaskAndWait(const std::string& path, const std::vector<std::string>& args);

// Starts `program` (searched in PATH when it has no "/") and waits at most `limit`. When it is
// still running then, it is left running (reaped in the background) and the result has no status.
struct BoundedResult {
  bool launched = false;
  std::optional<int> status;
  std::string error;
};
BoundedResult RunProgramBounded(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit);

}  // namespace lumen::mac
