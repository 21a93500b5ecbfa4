#pragma once
// A temporary folder of the test's own and environment variables restored after it, on POSIX and
// on Windows alike (the folder is named after the process, so that test programs run side by
// side never share one).
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

#include "common/text/utf.h"
#include "tests/common/environment.h"
#include "tests/win/sys/temp_env.h"

namespace lumen::win::testing_support {

inline int ThisProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// A path as the handlers write it into their answers: UTF-8 on both platforms.
inline std::string Utf8Path(const std::filesystem::path& path) {
#ifdef _WIN32
  return text::WideToUtf8(path.wstring());
#else
  return path.string();
#endif
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "lumen-h") {
    static int serial = 0;
    std::error_code ignored;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      std::filesystem::path candidate =
          base / (prefix + "-" + std::to_string(ThisProcessId()) + "-" + std::to_string(serial++));
      if (std::filesystem::create_directory(candidate, ignored)) path_ = candidate;
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return Utf8Path(path_); }

 private:
  std::filesystem::path path_;
};

// Environment variables restored after the test: sys/'s override.
using EnvScope = EnvOverride;

}  // namespace lumen::win::testing_support
