#pragma once
// Windows only: a file's or folder's security as SDDL text, for tests that check who may reach
// what the code made. Whether the list is cut loose from its folder's shows as "D:P".
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace lumen::os::testing {

// `what`: DACL_SECURITY_INFORMATION, with OWNER_SECURITY_INFORMATION to see the owner too.
inline std::string AccessListOf(const std::string& path,
                                SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
    return "unreadable";
  LPSTR text = nullptr;
  std::string list = "unconvertible";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, what,
                                                             &text, nullptr)) {
    list = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return list;
}

}  // namespace lumen::os::testing
