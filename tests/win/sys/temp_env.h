#pragma once
// A fresh temporary folder, and environment variables set for one test and restored after it
// (on Windows a variable set to "" is removed: see tests/common/environment.h).
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <random>
#endif

#include "tests/common/environment.h"

namespace lumen::win::testing_support {

class TempDir {
 public:
  // An empty path() when no folder could be made.
  TempDir() {
#ifdef _WIN32
    // No mkdtemp there: a random name, which create_directory refuses when it is taken.
    std::random_device random;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("lumen-b." + std::to_string(random() % 1000000000u));
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "lumen-b.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class EnvOverride {
 public:
  EnvOverride() = default;
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::lumen::testing_support::SetEnvironment(name, *value);
      } else {
        ::lumen::testing_support::UnsetEnvironment(name);
      }
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::lumen::testing_support::SetEnvironment(name, value);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::lumen::testing_support::UnsetEnvironment(name);
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = ::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace lumen::win::testing_support
