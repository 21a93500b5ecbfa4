#pragma once
// A download's body on its way to a file: it streams into a hidden file beside the target
// (".lumen-download-XXXXXX.part"), and only a complete body is flushed and renamed to the
// target's name, so a file of that name is replaced only by a whole new one. A transfer that
// fails or stops leaves nothing behind: the hidden file goes with this object.
#include <cstddef>
#include <string>

namespace lumen::os {

class PartialFile {
 public:
  // `target` is the final path; the hidden file is made in its folder on the first Write (or at
  // Commit for an empty body), readable by its owner alone. A non-zero `mode` is what the file
  // gets (less the process umask) once complete; 0 keeps it private. On Windows "its owner
  // alone" is an access list for the user (and the system); any non-zero `mode` gives the
  // complete file its folder's list instead.
  explicit PartialFile(std::string target, unsigned mode = 0);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Appends all of `data`; false on failure, with the cause in error().
  bool Write(const char* data, std::size_t size);
  enum class Flush {
    kAlways,          // the body is on disk before it takes the name
    kWhenReplacing,   // only when a file of that name is there to lose; a new name is not
                      // worth the wait (as with any browser's download)
  };
  // Renames the body to the target, replacing a file of that name, after flushing it as asked.
  // False on failure, with the cause in error(); the target is then untouched.
  bool Commit(Flush flush = Flush::kAlways);
  // Removes the hidden file (nothing when none was made or it was committed).
  void Discard();

  const std::string& target() const { return target_; }
  // The errno value of the first failure, 0 when none.
  int error() const { return error_; }

 private:
  bool Open();
  bool Fail(int error);

  std::string target_, folder_, hidden_;
  unsigned mode_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;  // the hidden file's HANDLE while it is open
#else
  int fd_ = -1;
#endif
  int error_ = 0;
};

}  // namespace lumen::os
