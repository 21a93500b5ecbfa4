#include "common/os/executable_path.h"

#include <windows.h>
#include <shellapi.h>

#include "common/text/utf.h"

namespace lumen::os {

std::optional<std::string> ExecutablePath() {
  // The call truncates silently when the buffer is short (it fills it and says so only in the
  // last error), so the buffer grows until the path fits, up to the longest path there is.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return std::nullopt;
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
  // A program started through a long path is known by it; the caller wants the plain form.
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    path.erase(0, 4);
  }
  return text::WideToUtf8(path);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> result;
  result.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) result.push_back(text::WideToUtf8(words[i]));
  ::LocalFree(words);
  return result;
}

}  // namespace lumen::os
