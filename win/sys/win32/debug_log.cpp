#include "win/sys/debug_log.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace lumen::win {

namespace {

constexpr const wchar_t* kLogFileName = L"debug_output.txt";
constexpr size_t kMessageBufferSize = 1024;

// The download thread logs while the main thread may be closing the log; the lock keeps a
// write from landing on a closed handle.
std::mutex g_log_mutex;
HANDLE g_log = INVALID_HANDLE_VALUE;

// Writes go straight to the file, so each line is with the system (and any reader) at once, as
// the flushed stream gives elsewhere; lines end with a line feed alone, as they do there.
void WriteAll(const char* data, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(g_log, data, size, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace

void OpenDebugLog() {
  std::lock_guard lock(g_log_mutex);
  if (g_log != INVALID_HANDLE_VALUE) return;
  // Only an existing regular file opts in: a folder does not open without backup semantics, and
  // a pipe's or a device's name (which opens without waiting) is refused by its type. Readers
  // may look at the log while it is written.
  const HANDLE file = ::CreateFileW(kLogFileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !::SetEndOfFile(file)) {
    ::CloseHandle(file);
    return;
  }
  g_log = file;
}

void LogMessage(const char* format, ...) {
  std::lock_guard lock(g_log_mutex);
  if (g_log == INVALID_HANDLE_VALUE || format == nullptr) return;
  char buffer[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts longer messages at 1023 bytes
  va_end(args);
  WriteAll(buffer, static_cast<DWORD>(std::strlen(buffer)));
  WriteAll("\n", 1);
}

void CloseDebugLog() {
  LogMessage("Closing log file");
  std::lock_guard lock(g_log_mutex);
  if (g_log == INVALID_HANDLE_VALUE) return;
  ::CloseHandle(g_log);
  g_log = INVALID_HANDLE_VALUE;
}

}  // namespace lumen::win
