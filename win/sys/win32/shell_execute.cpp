#include "win/sys/shell_execute.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "common/os/win32_files.h"
#include "common/text/utf.h"

namespace lumen::win {

uint32_t ShellExecuteOpen(const std::wstring& target) {
  std::wstring file = target;
  if (!HasUrlScheme(target)) {
    if (target.empty() ||
        ::GetFileAttributesW(os::win32::WidePath(text::WideToUtf8(target)).c_str()) ==
            INVALID_FILE_ATTRIBUTES)
      return kErrorFileNotFound;
  }

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The process handle to read the opener's exit code from; no dialog for a failure, which the
  // caller reports; and done before the call returns, as this thread has no message loop to
  // finish it later.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.nShow = SW_SHOWNORMAL;
  std::wstring parameters;
  const wchar_t* opener = ::_wgetenv(L"LUMEN_OPENER");
  if (opener != nullptr && opener[0] != L'\0') {
    // A path that begins with "-" would read as an option to the opener.
    if (!HasUrlScheme(target) && file.front() == L'-') file.insert(0, L".\\");
    os::win32::AppendQuotedArgument(parameters, file);
    info.lpFile = opener;
    info.lpParameters = parameters.c_str();
  } else {
    info.lpFile = file.c_str();
  }
  if (!::ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : 31;  // ERROR_GEN_FAILURE
  }
  // A target handed to a program that was already running (by DDE, say) starts no process.
  if (info.hProcess == nullptr) return 0;
  // A glance, not a wait: the opener's result is read as it stands.
  DWORD code = kStillActive;
  if (::WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(info.hProcess, &code)) {
    code = kStillActive;
  }
  // Windows keeps nothing of an ended process for us to collect once the handle is closed.
  ::CloseHandle(info.hProcess);
  return code;
}

}  // namespace lumen::win
