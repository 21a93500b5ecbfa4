#include "win/sys/internet_shortcut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text/utf.h"

namespace lumen::win {
namespace {

HRESULT FromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return HRESULT_FROM_WIN32(3);   // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return HRESULT_FROM_WIN32(5);    // ERROR_ACCESS_DENIED
    case ENAMETOOLONG: return HRESULT_FROM_WIN32(206);  // ERROR_FILENAME_EXCED_RANGE
    case ENOSPC: return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    default: return E_FAIL;
  }
}

}  // namespace

HRESULT InternetShortcut::SetURL(const std::wstring& url, std::uint32_t) {
  if (url.empty() || url.find_first_of(L"\r\n") != std::wstring::npos) return E_INVALIDARG;
  url_ = url;
  return S_OK;
}

HRESULT InternetShortcut::Save(const std::wstring& path, bool) {
  if (path.empty()) return E_INVALIDARG;
  std::string target = text::WideToUtf8(path);
  std::string bytes = "[InternetShortcut]\r\nURL=" + text::WideToUtf8(url_) + "\r\n";
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string temp = folder + ".lumen-shortcut-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return FromErrno(errno);
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return S_OK;
  if (ok) error = errno;
  ::unlink(temp.c_str());
  return FromErrno(error);
}

}  // namespace lumen::win
