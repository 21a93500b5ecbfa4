#include "common/os/atomic_file.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os/random.h"
#include "common/os/win32_files.h"
#include "common/text/utf.h"

namespace lumen::os {
namespace {

using win32::ErrnoOf;
using win32::WidePath;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// A folder entry's name holds at most this many UTF-16 units.
constexpr std::size_t kNameMax = 255;

std::string RandomSuffix() {
  std::uint8_t raw[8];
  const std::size_t got = FillRandom(raw).ok() ? sizeof raw : 0;
  // Without the system's randomness the name still only needs to be unlikely to clash;
  // CREATE_NEW guarantees it is ours.
  static thread_local std::uint64_t fallback =
      static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32;
  std::string suffix;
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    std::uint8_t v = i < got ? raw[i] : static_cast<std::uint8_t>(++fallback * 2654435761u >> 7);
    suffix += kAlphabet[v % (sizeof kAlphabet - 1)];
  }
  return suffix;
}

// Windows takes either separator.
std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

// A dotted name in the target's folder, so the move stays on one volume. A name too long to
// extend falls back to a fixed stem.
std::string TempPrefix(const std::string& path) {
  std::size_t slash = LastSeparator(path);
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (text::Utf8ToWide(base).size() + 10 > kNameMax) base = "lumen";
  return folder + "." + base + ".";
}

HANDLE OpenTemp(const std::string& path, std::string& temp, DWORD& error) {
  const std::string prefix = TempPrefix(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix + RandomSuffix();
    // No sharing: nobody else reads a half-written temporary. CREATE_NEW fails on any existing
    // name, a link included, as O_EXCL does.
    HANDLE file = ::CreateFileW(WidePath(temp).c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

DWORD WriteAll(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &n, nullptr)) return ::GetLastError();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  return ERROR_SUCCESS;
}

// A target whose owner has cut its access list loose from the folder's (the way a file is made
// private on Windows) hands that list on to its replacement; one that inherits everything needs
// nothing, since the temporary inherits from the same folder.
DWORD KeepProtectedAccessList(const std::string& path, HANDLE temp) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // no target, or none we may read: the folder's list stands
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  DWORD error = ERROR_SUCCESS;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
      (control & SE_DACL_PROTECTED) != 0 && dacl != nullptr) {
    error = ::SetSecurityInfo(temp, SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  }
  ::LocalFree(descriptor);
  return error;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

thread_local ReplaceTrace* t_trace = nullptr;

void Trace(std::string_view step) {
  if (t_trace && *t_trace) (*t_trace)(step);
}

}  // namespace

void SetReplaceTraceForTesting(ReplaceTrace* trace) { t_trace = trace; }

// `mode` has no counterpart here: a new file takes its folder's access list, as every file
// made in the user's folders does.
Result<> ReplaceFileContent(const std::string& path, std::string_view bytes, mode_t) {
  auto failed = [&path](const char* what, int error) {
    return Failure{error, std::string(what) + " " + path + ": " + std::strerror(error)};
  };
  constexpr const char* kCreate = "Could not create a temporary file for";
  if (path.empty() || path.find('\0') != std::string::npos) return failed(kCreate, EINVAL);
  std::string temp;
  DWORD error = ERROR_SUCCESS;
  HANDLE file = OpenTemp(path, temp, error);
  if (file == INVALID_HANDLE_VALUE) return failed(kCreate, ErrnoOf(error));

  error = KeepProtectedAccessList(path, file);
  if (error == ERROR_SUCCESS) {
    error = WriteAll(file, bytes);
    if (error == ERROR_SUCCESS) Trace("write");
  }
  if (error == ERROR_SUCCESS) {
    if (::FlushFileBuffers(file)) {
      Trace("fsync");
    } else {
      error = ::GetLastError();
    }
  }
  if (!::CloseHandle(file) && error == ERROR_SUCCESS) error = ::GetLastError();
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(WidePath(temp).c_str());
    return failed("Could not write", ErrnoOf(error));
  }
  // MOVEFILE_WRITE_THROUGH returns once the move is on disk: the folder needs no flush of its
  // own, and Windows has none to give.
  error = win32::MoveReplacing(WidePath(temp), WidePath(path), true);
  if (error != ERROR_SUCCESS) {
    ::DeleteFileW(WidePath(temp).c_str());
    // The one refusal POSIX names apart: a folder cannot be replaced by a file.
    return failed("Could not replace", IsFolder(path) ? EISDIR : ErrnoOf(error));
  }
  Trace("rename");
  return {};
}

int RemoveStaleTemporaries(const std::string& path) {
  const std::string prefix = TempPrefix(path);
  const std::size_t slash = LastSeparator(prefix);
  const std::string folder =
      slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
  const std::wstring stem = text::Utf8ToWide(prefix.substr(folder.size()));
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = WidePath(folder.empty() ? ".\\*" : folder + "*");
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    const std::wstring_view name(found.cFileName);
    if (!name.starts_with(stem) || name.size() == stem.size()) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring_view suffix = name.substr(stem.size());
    const bool ours = std::all_of(suffix.begin(), suffix.end(), [](wchar_t c) {
      return c != 0 && c <= 0x7F && std::strchr(kAlphabet, static_cast<char>(c)) != nullptr;
    });
    if (!ours) continue;
    // DeleteFileW removes a link itself, never what it points to.
    if (::DeleteFileW(WidePath(folder + text::WideToUtf8(name)).c_str())) ++removed;
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

}  // namespace lumen::os
