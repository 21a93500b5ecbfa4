#include "common/os/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lumen::os {
namespace {

// Owns the spawn attributes and file actions for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool haveActions = false;
  bool haveAttr = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
};

Failure StartFailure(const std::string& program, int error) {
  return Failure{error, "Could not start " + program + ": " + std::strerror(error)};
}

// The NUL-terminated vector exec wants; false for an empty program or vector, or a string
// holding a NUL byte, which could not be passed as it is.
bool ArgumentVector(const std::string& program, const std::vector<std::string>& argv,
                    std::vector<char*>& args) {
  if (program.empty() || argv.empty() || program.find('\0') != std::string::npos) return false;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return false;
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  return true;
}

}  // namespace

Result<pid_t> SpawnProgram(const std::string& program, const std::vector<std::string>& argv,
                           bool searchPath) {
  auto failed = [&program](int error) { return StartFailure(program, error); };
  std::vector<char*> args;
  if (!ArgumentVector(program, argv, args)) return failed(EINVAL);

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return failed(rc);
  setup.haveActions = true;
  // Refuse to start the child rather than let it inherit descriptors it must not have.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) return failed(rc);
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return failed(rc);
  setup.haveAttr = true;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none); rc != 0) return failed(rc);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all); rc != 0) return failed(rc);
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (int rc = posix_spawnattr_setflags(&setup.attr, flags); rc != 0) return failed(rc);

  pid_t child = -1;
  auto* spawn = searchPath ? &posix_spawnp : &posix_spawn;
  int rc = spawn(&child, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return failed(rc);
  return child;
}

Failure ReplaceProgram(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  if (!ArgumentVector(program, argv, args)) return StartFailure(program, EINVAL);
  ::execv(program.c_str(), args.data());
  return StartFailure(program, errno);
}

}  // namespace lumen::os
