#pragma once
// Starting a program without a shell. The child gets the argument vector exactly as given,
// standard input, output and error, and none of our other descriptors (sockets, lock files),
// and starts with no signal blocked and every signal at its default action, whatever our
// threads have set up for themselves.
#include <sys/types.h>

#include <chrono>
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

#ifdef _WIN32
// On Windows the child gets its arguments as one command line, quoted so that the C runtime's
// rules (and CommandLineToArgvW's) give back `argv` as it is; an argv[0] holding a double quote
// cannot be passed that way (EINVAL). It inherits our standard handles alone and the default
// error mode. A `program` without a folder that is searched for is also looked for with ".exe"
// appended, in the PATH alone (not in our own or the current folder). Windows keeps no
// parent-child link to wait on by process id, so the child's process handle is held, as a
// zombie is on POSIX, until WaitForProgram reaps it.
//
// Waits up to `limit` for a child SpawnProgram started and returns its exit code, releasing it;
// ETIMEDOUT when it still runs (it stays held: wait again), ECHILD for an id that is not such a
// child. On a thread with a wait pump the queued jobs run while it waits.
Result<unsigned long> WaitForProgram(pid_t child, std::chrono::milliseconds limit);
#endif

// Windows has no call that puts another program in a running process: there a caller starts
// the program and ends its own process instead.
#ifndef _WIN32
// Replaces the running program with `program` (an absolute path) and `argv`, keeping the
// process, its environment, standard streams and signal dispositions as exec leaves them.
// Returns only when that fails, with "Could not start <program>: <reason>".
Failure ReplaceProgram(const std::string& program, const std::vector<std::string>& argv);
#endif

}  // namespace lumen::os
