#include "win/sys/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace lumen::win {

namespace {

constexpr const char* kLogFileName = "debug_output.txt";
constexpr size_t kMessageBufferSize = 1024;

// The download thread logs while the main thread may be closing the log; the lock keeps a
// write from landing on a closed stream.
std::mutex g_log_mutex;
std::FILE* g_log = nullptr;

}  // namespace

void OpenDebugLog() {
  std::lock_guard lock(g_log_mutex);
  if (g_log != nullptr) return;
  // Only a regular file opts in. Opening never blocks (a FIFO of that name would wait for a
  // reader forever, before the bridge starts) and the type is checked on what was opened.
  const int fd = ::open(kLogFileName, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 ||
      ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return;
  }
  g_log = ::fdopen(fd, "w");
  if (g_log == nullptr) ::close(fd);
}

void LogMessage(const char* format, ...) {
  std::lock_guard lock(g_log_mutex);
  if (g_log == nullptr || format == nullptr) return;
  char buffer[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts longer messages at 1023 bytes
  va_end(args);
  std::fprintf(g_log, "%s\n", buffer);
  std::fflush(g_log);
}

void CloseDebugLog() {
  LogMessage("Closing log file");
  std::lock_guard lock(g_log_mutex);
  if (g_log == nullptr) return;
  std::fclose(g_log);
  g_log = nullptr;
}

}  // namespace lumen::win
