#include "common/os/partial_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/os/random.h"
#include "common/os/win32_files.h"

namespace lumen::os {

namespace {

constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six characters, as mkostemps makes; CREATE_NEW makes sure the name is ours.
std::string RandomName() {
  std::uint8_t raw[6];
  if (!FillRandom(raw).ok()) {
    static thread_local std::uint64_t fallback =
        static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32 | ::GetTickCount();
    for (auto& b : raw) b = static_cast<std::uint8_t>(++fallback * 2654435761u >> 7);
  }
  std::string name;
  for (std::uint8_t b : raw) name += kNameAlphabet[b % (sizeof kNameAlphabet - 1)];
  return name;
}

HANDLE AsHandle(void* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

PartialFile::PartialFile(std::string target, unsigned mode) : target_(std::move(target)), mode_(mode) {
  const std::size_t slash = target_.find_last_of("/\\");
  folder_ = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
}

PartialFile::~PartialFile() { Discard(); }

bool PartialFile::Fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

bool PartialFile::Open() {
  const std::wstring user = win32::UserSid();
  if (user.empty()) return Fail(EACCES);
  // The user's and the system's alone, and cut loose from the folder's list, as mode 0600 is.
  const std::wstring list = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr))
    return Fail(win32::ErrnoOf(::GetLastError()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    const bool separated = folder_.back() == '/' || folder_.back() == '\\';
    std::string hidden =
        folder_ + (separated ? "" : "\\") + ".lumen-download-" + RandomName() + ".part";
    // Nobody else opens the body while it grows; WRITE_DAC lets Commit hand it its folder's list.
    HANDLE file = ::CreateFileW(win32::WidePath(hidden).c_str(), GENERIC_WRITE | WRITE_DAC, 0,
                                &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::LocalFree(descriptor);
      handle_ = file;
      hidden_ = std::move(hidden);
      return true;
    }
    error = ::GetLastError();
  }
  ::LocalFree(descriptor);
  return Fail(win32::ErrnoOf(error));
}

bool PartialFile::Write(const char* data, std::size_t size) {
  if (error_ != 0) return false;
  if (handle_ == nullptr && !Open()) return false;
  for (std::size_t done = 0; done < size;) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), data + done, chunk, &written, nullptr))
      return Fail(win32::ErrnoOf(::GetLastError()));
    // A write that takes nothing without an error is a full disk by another name.
    if (written == 0) return Fail(ENOSPC);
    done += written;
  }
  return true;
}

bool PartialFile::Commit(Flush flush) {
  if (error_ != 0) return false;
  if (handle_ == nullptr && !Open()) return false;
  if (mode_ != 0) {
    // An empty list that is not protected leaves the file with what its folder hands down.
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION))
      return Fail(win32::ErrnoOf(::GetLastError()));
    const DWORD error = ::SetSecurityInfo(
        AsHandle(handle_), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
        &empty, nullptr);
    if (error != ERROR_SUCCESS) return Fail(win32::ErrnoOf(error));
  }
  const std::wstring target = win32::WidePath(target_);
  const bool replacing = ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool flushed = flush == Flush::kAlways || replacing;
  // Flushed first: a crash after the move must not trade a whole file for one with a hole.
  if (flushed && !::FlushFileBuffers(AsHandle(handle_)))
    return Fail(win32::ErrnoOf(::GetLastError()));
  if (!::CloseHandle(AsHandle(std::exchange(handle_, nullptr))))
    return Fail(win32::ErrnoOf(::GetLastError()));
  const DWORD error = win32::MoveReplacing(win32::WidePath(hidden_), target, flushed);
  if (error != ERROR_SUCCESS) {
    // A folder in the way, as rename reports it.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return Fail(folder ? EISDIR : win32::ErrnoOf(error));
  }
  hidden_.clear();
  return true;
}

void PartialFile::Discard() {
  if (handle_ != nullptr) ::CloseHandle(AsHandle(std::exchange(handle_, nullptr)));
  if (!hidden_.empty()) ::DeleteFileW(win32::WidePath(hidden_).c_str());
  hidden_.clear();
}

}  // namespace lumen::os
