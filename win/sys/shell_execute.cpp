#include "win/sys/shell_execute.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <string>
#include <thread>

#include "common/os/spawn.h"
#include "common/text/utf.h"

namespace lumen::win {

namespace {

uint32_t ErrnoToSystemError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOMEM:
    case EAGAIN: return 8;      // ERROR_NOT_ENOUGH_MEMORY
    case ENOEXEC: return 193;   // ERROR_BAD_EXE_FORMAT
    case E2BIG:
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    default: return 31;         // ERROR_GEN_FAILURE
  }
}

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return 0;
}

std::string OpenerProgram() {
  const char* opener = std::getenv("LUMEN_OPENER");
  if (opener != nullptr && opener[0] != '\0') return opener;
  return "xdg-open";
}

}  // namespace

uint32_t ShellExecuteOpen(const std::wstring& target) {
  std::string argument = text::WideToPathBytes(target);
  if (!HasUrlScheme(target)) {
    struct stat info {};
    if (argument.empty() || ::stat(argument.c_str(), &info) != 0) return kErrorFileNotFound;
    // A path that begins with "-" would read as an option to the opener.
    if (argument.front() == '-') argument.insert(0, "./");
  }

  std::string program = OpenerProgram();
  Result<pid_t> started = os::SpawnProgram(program, {program, argument}, true);
  if (!started.ok()) return ErrnoToSystemError(started.code());
  const pid_t pid = *started;

  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) return ExitCodeOf(status);

  // Still running: someone has to collect its exit status when it ends.
  std::thread([pid] {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kStillActive;
}

}  // namespace lumen::win
