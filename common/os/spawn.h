#pragma once
// Starting a program without a shell. The child gets the argument vector exactly as given,
// standard input, output and error, and none of our other descriptors (sockets, lock files),
// and starts with no signal blocked and every signal at its default action, whatever our
// threads have set up for themselves.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace lumen::os {

// Starts `program` with `argv` (argv[0] included) and our environment. With `searchPath`, a
// `program` without "/" is looked up in PATH. Returns the child's pid, or fails with an errno
// value (EINVAL for an empty program or argument vector, or a string holding a NUL byte, which
// could not be passed as it is) and "Could not start <program>: <reason>". Waiting for the
// child is the caller's business.
Result<pid_t> SpawnProgram(const std::string& program, const std::vector<std::string>& argv,
                           bool searchPath);

// Replaces the running program with `program` (an absolute path) and `argv`, keeping the
// process, its environment, standard streams and signal dispositions as exec leaves them.
// Returns only when that fails, with "Could not start <program>: <reason>".
Failure ReplaceProgram(const std::string& program, const std::vector<std::string>& argv);

}  // namespace lumen::os
