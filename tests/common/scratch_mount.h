#pragma once
// A small tmpfs of its own for disk-fault tests: mounted over a fresh temporary folder, it can be
// filled to the last byte or made read-only, which file modes alone cannot do to a root
// process. Mounting needs root; without it the test is skipped with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumen::testing_support {

class ScratchMount {
 public:
  // Check `mounted()`, and skip the test when it is false.
  explicit ScratchMount(std::size_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumen-scratch.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    path_ = tmpl;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = "cannot mount a tmpfs (needs root): " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove(path_, ignored);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes a filler file until the disk has no room left.
  void Fill() {
    std::ofstream filler(path_ / ".filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
    filler.clear();
    filler.close();
    // Whatever room the last partial block left.
    std::ofstream(path_ / ".filler2", std::ios::binary) << std::string(4096, 'g');
  }
  bool MakeReadOnly() {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::filesystem::path path_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace lumen::testing_support
