#pragma once
// Scratch folders for the Mac tests. A test's folder stands in for the user's home, so nothing a
// test writes reaches the real user's files, and is removed with the test.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumen::mac::testing_support {

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text,
                      bool executable = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

// A fresh folder /tmp/lumen-STEM-XXXXXX; empty when it could not be made.
inline std::filesystem::path MakeScratchRoot(const std::string& stem) {
  std::string pattern = "/tmp/lumen-" + stem + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

// Points the user's folders into `root`: HOME at root/home (with its Desktop), XDG_CONFIG_HOME
// at root/config, XDG_DATA_HOME at root/data-home, XDG_DATA_DIRS at root/data, TMPDIR at
// root/tmp.
inline void UseScratchHome(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "home" / "Desktop");
  std::filesystem::create_directories(root / "tmp");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data-home").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
}

}  // namespace lumen::mac::testing_support
