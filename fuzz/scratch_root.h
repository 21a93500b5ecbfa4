#pragma once
// A fresh folder for one fuzz process's files, in memory when the system has /dev/shm: the
// targets sync what they write, and a disk would set the pace.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lumen::fuzz {

inline std::filesystem::path MakeScratchRoot(const std::string& name) {
  for (const char* parent : {"/dev/shm", "/tmp"}) {
    std::string path = std::string(parent) + "/fuzz-" + name + "-XXXXXX";
    if (mkdtemp(path.data()) != nullptr) return path;
  }
  std::abort();
}

}  // namespace lumen::fuzz
