/*
 * Builds the INI text of a .url file from the stored address and writes it with
 * os::ReplaceFileContent, turning an errno failure into an HRESULT.
 */
#include "win/sys/internet_shortcut.h"

#include <cerrno>
#include <string>

#include "common/os/atomic_file.h"
#include "common/text/utf.h"
#include "win/sys/win_error.h"

namespace lumen::win {
namespace {

HRESULT ShortcutFileError(int error) {
  // When the errno maps to no Windows code (0), the result is E_FAIL.
  const std::uint32_t code = FileErrorFromErrno(error, 0);
  return code != 0 ? HRESULT_FROM_WIN32(code) : E_FAIL;
}

}  // namespace

HRESULT InternetShortcut::SetURL(const std::wstring& url, std::uint32_t) {
  if (url.empty() || url.find_first_of(L"\r\n") != std::wstring::npos) return E_INVALIDARG;
  url_ = url;
  return S_OK;
}

HRESULT InternetShortcut::Save(const std::wstring& path, bool) {
  if (path.empty()) return E_INVALIDARG;
  // The flags and remember arguments are ignored. Both the path and the address are written as
  // UTF-8, and url_ may be empty if SetURL never succeeded.
  std::string target = text::WideToUtf8(path);
  std::string bytes = "[InternetShortcut]\r\nURL=" + text::WideToUtf8(url_) + "\r\n";
  Result<> result = os::ReplaceFileContent(target, bytes);
  return result.ok() ? S_OK : ShortcutFileError(result.code());
}

}  // namespace lumen::win
