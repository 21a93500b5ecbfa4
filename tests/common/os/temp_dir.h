/*
 * Gives a test a private folder under the system temporary directory that lasts as long as its
 * TempDir object, and deletes it with all its contents when the object is destroyed. Paths come
 * back as std::string, ready for code that takes strings. Slurp and Spit read and write whole
 * files byte for byte, so file contents can be checked before and after a call.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace lumen::os::testing {

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
#ifdef _WIN32
  // No mkdtemp here: a random name, and create_directory refuses one that is taken.
  TempDir() {
    std::random_device random;
    // Stops at the first name it creates; if 100 names in a row are already taken, path_ stays
    // empty.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("lumen-os." + std::to_string(random() % 1000000000u));
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
    }
  }
#else
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumen-os.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
#endif
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  // Lists only direct children, by file name alone, and std::set returns them sorted.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.insert(e.path().filename().string());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string Slurp(const std::string& path) {
  // Binary mode keeps Windows from translating line endings. A file that cannot be opened yields
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void Spit(const std::string& path, const std::string& bytes) {
  // The temporary stream truncates any existing file, and it flushes and closes at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace lumen::os::testing
