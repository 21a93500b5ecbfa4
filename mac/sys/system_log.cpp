#include "mac/sys/system_log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace lumen::mac {

void NSLog(std::string_view message) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog(program_invocation_short_name, LOG_PID, LOG_USER); });
  std::string text(message);
  ::syslog(LOG_NOTICE, "%s", text.c_str());

  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03ld %s[%d:%ld] %s\n", stamp, static_cast<long>(tv.tv_usec / 1000),
               program_invocation_short_name, static_cast<int>(::getpid()),
               static_cast<long>(::syscall(SYS_gettid)), text.c_str());
}

}  // namespace lumen::mac
