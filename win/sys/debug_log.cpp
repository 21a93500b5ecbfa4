#include "win/sys/debug_log.h"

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
  std::FILE* probe = std::fopen(kLogFileName, "r");
  if (probe == nullptr) return;
  std::fclose(probe);
  g_log = std::fopen(kLogFileName, "w");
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
