#include "win/sys/internet_shortcut.h"

#include <cerrno>
#include <string>

#include "common/os/atomic_file.h"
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
  Result<> result = os::ReplaceFileContent(target, bytes);
  return result.ok() ? S_OK : FromErrno(result.code());
}

}  // namespace lumen::win
