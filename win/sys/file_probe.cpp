#include "win/sys/file_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text/utf.h"

namespace lumen::win {

bool OpensAsExistingFile(const std::wstring& path) {
  if (path.empty()) return false;
  // O_PATH asks for no access: it neither needs read permission nor blocks on a pipe.
  int fd = ::open(text::WideToPathBytes(path).c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool file = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  ::close(fd);
  return file;
}

}  // namespace lumen::win
