#include "common/os/private_temp_dir.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstring>

#include "common/os/win32_files.h"
#include "common/text/utf.h"

// Windows' counterpart of the POSIX folder: the user's temporary folder (%TMP%, by default in
// the user's local application data) + "\lumen-<the user's SID>", made with an access list of
// its own that lets in the user and the system alone, and inherited by everything made in it.
// An existing folder is used only when it is a real folder (no link or junction), owned by the
// user, and its list lets no one else in; the system and the administrators, who can take any
// file anyway (as root can on Linux), are not counted as others.
namespace lumen::os {
namespace {

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string utf8 = text::WideToUtf8(text);
  ::LocalFree(text);
  return utf8;
}

// Whether `sid` is the system or the administrators (who are let in everywhere anyway).
bool IsSystemOrAdministrators(PSID sid) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

std::string PrivateTempDirPath() {
  std::wstring base(MAX_PATH + 1, L'\0');
  DWORD got = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (got > base.size()) {
    base.resize(got);
    got = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  }
  base.resize(got < base.size() ? got : 0);
  while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
  if (base.empty()) base = L"C:\\Windows\\Temp";  // what the call itself falls back to
  return text::WideToUtf8(base + L"\\lumen-" + win32::UserSid());
}

Result<std::string> EnsurePrivateTempDir() {
  const std::string path = PrivateTempDirPath();
  auto refuse = [&](int code, const std::string& why) {
    return Failure{code, "private temporary folder " + path + " refused: " + why};
  };
  const std::wstring user = win32::UserSid();
  if (user.empty()) return refuse(EACCES, "cannot tell which user we are");
  const std::wstring wide = win32::WidePath(path);

  // Protected, so that nothing the parent lets others do reaches in; inherited by whatever is
  // made inside.
  const std::wstring list = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(list.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
    return refuse(win32::ErrnoOf(::GetLastError()), "cannot make its access list");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = ::CreateDirectoryW(wide.c_str(), &attributes);
  const DWORD madeError = ::GetLastError();
  ::LocalFree(descriptor);
  if (!made && madeError != ERROR_ALREADY_EXISTS) {
    const int error = win32::ErrnoOf(madeError);
    return refuse(error, std::string("cannot create it: ") + std::strerror(error));
  }

  // What is checked is what the handle opened, never a name that could change in between; a
  // link or junction is opened as itself, not followed.
  HANDLE folder = ::CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    const int error = win32::ErrnoOf(::GetLastError());
    return refuse(error, std::strerror(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR security = nullptr;
  DWORD error = ::GetFileInformationByHandle(folder, &info) ? ERROR_SUCCESS : ::GetLastError();
  if (error == ERROR_SUCCESS) {
    error = ::GetSecurityInfo(folder, SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &security);
  }
  ::CloseHandle(folder);
  struct Freed {
    PSECURITY_DESCRIPTOR security;
    ~Freed() { ::LocalFree(security); }
  } freed{security};
  if (error != ERROR_SUCCESS) {
    const int code = win32::ErrnoOf(error);
    return refuse(code, std::strerror(code));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return refuse(ELOOP, "it is a symbolic link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return refuse(ENOTDIR, "it is not a folder");

  PSID self = nullptr;
  if (!::ConvertStringSidToSidW(user.c_str(), &self)) return refuse(EACCES, "cannot read our SID");
  struct FreedSid {
    PSID sid;
    ~FreedSid() { ::LocalFree(sid); }
  } freedSelf{self};
  if (owner == nullptr || !::EqualSid(owner, self))
    return refuse(EPERM, "it belongs to " + SidText(owner) + ", not to us");
  // No list at all lets everyone in.
  if (dacl == nullptr) return refuse(EPERM, "others may use it (it has no access list)");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Entries that deny are no way in; those that allow, even only to what is made inside
    // (inherit-only), are, unless they name us or those let in anyway.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      return refuse(EPERM, "others may use it (an access entry of a kind we do not check)");
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if (ace->Mask == 0 || ::EqualSid(sid, self) || IsSystemOrAdministrators(sid)) continue;
    return refuse(EPERM, "others may use it (" + SidText(sid) + " is let in)");
  }
  return path;
}

}  // namespace lumen::os
