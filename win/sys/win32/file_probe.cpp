#include "win/sys/file_probe.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "common/os/win32_files.h"
#include "common/text/utf.h"

namespace lumen::win {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The wide path as the system takes it, without a round trip through UTF-8 for the usual short
// one (a lone surrogate in a name would not survive it).
std::wstring SystemPath(const std::wstring& path) {
  if (path.size() >= MAX_PATH - 12) return os::win32::WidePath(text::WideToUtf8(path));
  std::wstring wide = path;
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  return wide;
}

}  // namespace

bool OpensAsExistingFile(const std::wstring& path) {
  if (path.empty()) return false;
  // No access asked, so no permission matters; without FILE_FLAG_BACKUP_SEMANTICS a folder does
  // not open, and a link is followed to what it names (a dangling one does not open).
  const HANDLE file = ::CreateFileW(SystemPath(path).c_str(), 0,
                                    kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // A folder that opened all the same is still no file.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool isFile = ::GetFileInformationByHandle(file, &info)
                          ? (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                          : true;
  ::CloseHandle(file);
  return isFile;
}

std::optional<std::string> ReadSmallRegularFile(const std::string& path, std::size_t limit) {
  if (path.empty()) return std::nullopt;
  // Opening a pipe's or a device's name does not wait (a busy pipe is refused); what opened is
  // then read only when it is a file on a disk.
  const HANDLE file = ::CreateFileW(os::win32::WidePath(path).c_str(), GENERIC_READ, kShareAll,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> content;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const unsigned long long size =
        static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (size <= limit) {
      std::string buffer(static_cast<std::size_t>(size), '\0');
      std::size_t done = 0;
      bool failed = false;
      while (done < buffer.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data() + done, chunk, &got, nullptr)) {
          failed = true;
          break;
        }
        if (got == 0) break;  // shrank while reading
        done += got;
      }
      if (!failed) {
        buffer.resize(done);
        content = std::move(buffer);
      }
    }
  }
  ::CloseHandle(file);
  return content;
}

}  // namespace lumen::win
