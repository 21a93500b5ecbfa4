/*
 * Helpers for the Win32 code: wide long-form paths, Win32-to-errno mapping, the process user's
 * SID, a retried replacing move and command-line quoting. Each stands alone; only MoveReplacing
 * waits, and it waits through WaitSlice, so a thread with a pump keeps serving queued jobs while
 * it retries.
 */
#include "common/os/win32_files.h"

#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "common/os/wait_pump.h"
#include "common/text/utf.h"

namespace lumen::os::win32 {

// Separators are swapped before the length test, so a 300-character C:/a/... becomes \\?\C:\a\...
// and a UNC \\srv\share\... becomes \\?\UNC\srv\share\....
std::wstring WidePath(const std::string& path) {
  std::wstring wide = text::Utf8ToWide(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  // Short paths, and those already in the long form, go as they are.
  if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
  // Called with no buffer, it returns the size needed including the null; zero means the path
  // cannot be resolved, so the converted path goes back unchanged.
  const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return wide;
  full.resize(got);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int ErrnoOf(DWORD error) {
  // Sharing violations read as EACCES like denied access, so a caller switching on the code cannot
  // tell a file held by another process from one it may not open.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTSUP;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    default:
      return EIO;
  }
}

std::wstring UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first call only reports the size the token's user record needs; a zero size, a failed
  // second read or a failed conversion leaves the result empty, and the token is closed either
  // way.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  LPWSTR sid = nullptr;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = sid;
    ::LocalFree(sid);
  }
  ::CloseHandle(token);
  return text;
}

DWORD MoveReplacing(const std::wstring& from, const std::wstring& to, bool writeThrough) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  // Tries for about one second at most, waiting 1, 2, 4, 8 and 16 ms and then 25 ms between tries;
  // any error other than access denied or sharing violation returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::chrono::milliseconds step(1);
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
    // A folder in the way refuses the same way, and for good.
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return error;
    // A false WaitSlice means the owner is stopping, so the last refusal is returned without
    // another try.
    if (std::chrono::steady_clock::now() >= deadline || !WaitSlice(step)) return error;
    step = std::min(step * 2, std::chrono::milliseconds(25));
  }
}

// One argument as the C runtime reads it back: as it is when it has no blank or quote and is
// not empty; otherwise in quotes, where a quote is escaped with a backslash and backslashes
// count double only before a quote (the argument's own or the closing one).
void AppendQuotedArgument(std::wstring& line, const std::wstring& arg) {
  // An empty argument is quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are held back until it is known whether a quote follows: before a quote each is
  // doubled and one more escapes it, so a\"b becomes "a\\\"b".
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace lumen::os::win32
