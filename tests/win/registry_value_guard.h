#pragma once
// A registry value a test needs to start without, put back as it was when the test ends.
//
// On Windows the registry is the machine's own: every test program sees it, and what one test
// writes is still there for the next (and for a program running beside it: CTest runs several
// at once, so the programs that change values that others read share the RESOURCE_LOCK
// "windows-registry"). On Linux each test has a store of its own in a temporary root, and the
// guard changes nothing there that would outlive it either way.
#include <string>
#include <utility>
#include <vector>

#include "win/sys/registry_store.h"

namespace lumen::win::testing_support {

class RegistryValueGuard {
 public:
  // Records the value, if there is one, and removes it.
  RegistryValueGuard(HKEY root, std::wstring subKey, std::wstring name)
      : root_(root), subKey_(std::move(subKey)), name_(std::move(name)) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, subKey_.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    DWORD size = 0;
    if (RegQueryValueExW(key, name_.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      existed_ = RegQueryValueExW(key, name_.c_str(), nullptr, &type_, data_.data(), &size) ==
                 ERROR_SUCCESS;
      data_.resize(size);
      if (existed_) RegDeleteValueW(key, name_.c_str());
    }
    RegCloseKey(key);
  }
  // Puts the recorded value back, or removes whatever the test left in its place.
  ~RegistryValueGuard() {
    HKEY key = nullptr;
    if (existed_) {
      if (RegCreateKeyExW(root_, subKey_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        return;
      }
      RegSetValueExW(key, name_.c_str(), 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      if (RegOpenKeyExW(root_, subKey_.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
      RegDeleteValueW(key, name_.c_str());
    }
    RegCloseKey(key);
  }
  RegistryValueGuard(const RegistryValueGuard&) = delete;
  RegistryValueGuard& operator=(const RegistryValueGuard&) = delete;

 private:
  HKEY root_;
  std::wstring subKey_;
  std::wstring name_;
  bool existed_ = false;
  DWORD type_ = REG_NONE;
  std::vector<BYTE> data_;
};

// Writes a REG_SZ (or, with `type`, REG_EXPAND_SZ) value, creating its key; ERROR_SUCCESS or
// the call's code.
inline LONG SetRegistryText(HKEY root, const wchar_t* subKey, const wchar_t* name,
                            const std::wstring& value, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc;
}

}  // namespace lumen::win::testing_support
