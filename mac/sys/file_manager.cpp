#include "mac/sys/file_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/os/atomic_file.h"
#include "common/os/private_temp_dir.h"
#include "mac/sys/system_log.h"

namespace lumen::mac {

bool FileExistsAtPath(const std::string& path) {
  struct stat st;
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string TemporaryDirectory() {
  Result<std::string> dir = os::EnsurePrivateTempDir();
  if (!dir.ok()) {
    NSLog(dir.message());
    return "";
  }
  return *dir + "/";
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes, std::string* error) {
  Result<> result = os::ReplaceFileContent(path, bytes);
  if (result.ok()) return true;
  if (error) *error = result.message();
  errno = result.code();
  return false;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

}  // namespace lumen::mac
