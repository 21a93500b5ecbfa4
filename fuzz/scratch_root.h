#pragma once
// A fresh folder for one fuzz process's files, in memory when the system has /dev/shm: the
// targets sync what they write, and a disk would set the pace. A run that ends normally removes
// it, as every run would otherwise leave one behind in memory; a crash keeps it to look at.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumen::fuzz {

inline std::filesystem::path MakeScratchRoot(const std::string& name) {
  static std::string made;
  for (const char* parent : {"/dev/shm", "/tmp"}) {
    std::string path = std::string(parent) + "/fuzz-" + name + "-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) continue;
    if (made.empty()) {
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
      });
    }
    made = path;
    return path;
  }
  std::abort();
}

}  // namespace lumen::fuzz
