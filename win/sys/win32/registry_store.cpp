// Comes before windows.h, whose ERROR_*, REG_*, KEY_* and HKEY_* macros would otherwise rename
// the header's own constants.
#include "win/sys/registry_store.h"

#include "win/sys/reg_file.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/utf.h"

namespace lumen::win {

// A key this process opened: the system's handle, and the key's full name (root first), which
// the system does not tell back, for exports and explanations.
struct RegKeyObject {
  ::HKEY handle = nullptr;
  std::wstring path;
};

namespace {

struct RootInfo {
  std::uint32_t value;  // the predefined handle's number, as the header spells it
  const wchar_t* name;
};
constexpr std::array<RootInfo, 4> kRoots{{
    {0x80000000u, L"HKEY_CLASSES_ROOT"},
    {0x80000001u, L"HKEY_CURRENT_USER"},
    {0x80000002u, L"HKEY_LOCAL_MACHINE"},
    {0x80000003u, L"HKEY_USERS"},
}};

// The system's own handle for a root: the 32-bit number sign-extended, as windows.h casts it.
::HKEY SystemRoot(const RootInfo& root) {
  return reinterpret_cast<::HKEY>(
      static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<std::int32_t>(root.value))));
}

thread_local std::string t_lastError;

// What a call works on: the system's handle and the key's full name.
struct Target {
  ::HKEY handle;
  std::wstring path;
  bool root;
};

// The header's roots hold the bare 32-bit numbers; windows.h's sign-extended forms are taken
// too, so that a caller that met the system's macros is not refused.
std::optional<Target> Resolve(HKEY key) {
  if (key == nullptr) return std::nullopt;
  const auto raw = reinterpret_cast<std::uintptr_t>(key);
  for (const auto& root : kRoots)
    if (raw == root.value || reinterpret_cast<::HKEY>(raw) == SystemRoot(root))
      return Target{SystemRoot(root), root.name, true};
  if ((raw & 0xFFFFFFFFu) >= 0x80000000u && (raw & 0xFFFFFFFFu) <= 0x800000FFu &&
      (raw >> 32 == 0 || raw >> 32 == 0xFFFFFFFFu))
    return std::nullopt;  // another predefined key, which the store does not offer
  return Target{key->handle, key->path, false};
}

// A key's full name with a sub-key below it, as the explanations and an export name it.
std::wstring Join(const std::wstring& base, const wchar_t* subKey) {
  std::wstring sub = subKey ? subKey : L"";
  while (!sub.empty() && sub.back() == L'\\') sub.pop_back();
  return sub.empty() ? base : base + L"\\" + sub;
}

// The system's words for `code`, without the line end it appends.
std::string SystemText(LONG code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<::DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : L"";
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  return text::WideToUtf8(text);
}

// Records why the call failed and answers its code: the registry's codes go back as the
// system gave them.
LONG Failed(LONG code, const std::wstring& what) {
  t_lastError = text::WideToUtf8(what) + ": " + SystemText(code);
  return code;
}

LONG Fail(LONG code, std::string why) {
  t_lastError = std::move(why);
  return code;
}

LONG Answer(::LSTATUS rc, const std::wstring& what) {
  return rc == ERROR_SUCCESS ? LONG{ERROR_SUCCESS} : Failed(static_cast<LONG>(rc), what);
}

std::wstring ValueWhat(const std::wstring& key, const wchar_t* name) {
  return key + L" value \"" + (name ? name : L"") + L"\"";
}

HKEY Wrap(::HKEY handle, std::wstring path) {
  return new RegKeyObject{handle, std::move(path)};
}

// Windows' own limits on key names, checked before an import changes anything: a level of at
// most 255 characters, a tree at most 512 levels deep; no empty level and no control character,
// which the file's lines could not hold either.
constexpr std::size_t kMaxKeyLevelLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;

bool WellFormedPath(std::wstring_view path) {
  if (path.empty()) return true;
  std::size_t depth = 0, start = 0;
  while (true) {
    const std::size_t sep = path.find(L'\\', start);
    const std::wstring_view level =
        path.substr(start, (sep == std::wstring_view::npos ? path.size() : sep) - start);
    if (level.empty() || level.size() > kMaxKeyLevelLength || ++depth > kMaxKeyDepth) return false;
    for (wchar_t c : level)
      if (c < 0x20) return false;
    if (sep == std::wstring_view::npos) return true;
    start = sep + 1;
  }
}

// Closes a system handle at the end of a scope.
struct Opened {
  ::HKEY handle = nullptr;
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (handle) ::RegCloseKey(handle);
  }
};

// The deepest existing key on the way to `path` (which itself may not exist yet), opened with
// `access`: whether the change planned there would be allowed. ERROR_SUCCESS or the refusal.
// With `create` false the key itself must exist (ERROR_FILE_NOT_FOUND otherwise).
::LSTATUS MayChange(::HKEY root, std::wstring path, REGSAM access, bool create) {
  while (true) {
    Opened key;
    ::LSTATUS rc = ::RegOpenKeyExW(root, path.c_str(), 0, access, &key.handle);
    if (rc != ERROR_FILE_NOT_FOUND || path.empty() || !create) return rc;
    const std::size_t sep = path.rfind(L'\\');
    path.resize(sep == std::wstring::npos ? 0 : sep);
    // Above the key only its creation is planned.
    access = KEY_CREATE_SUB_KEY;
  }
}

// Appends the key and everything below it, sub-keys in the order of their names, each after
// its parent; with `deeper` false, the direct sub-keys by name alone. `handle` is open for
// reading.
LONG ExportKey(::HKEY handle, const std::wstring& path, std::vector<RegFileKey>& out,
               bool deeper) {
  ::DWORD subKeys = 0, values = 0, longestSubKey = 0, longestName = 0, longestData = 0;
  ::LSTATUS rc = ::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subKeys, &longestSubKey,
                                    nullptr, &values, &longestName, &longestData, nullptr,
                                    nullptr);
  if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
  RegFileKey key;
  key.path = path;
  // Another process may add a longer name or value between the sizes and the reads: the read
  // is then repeated with the room the registry asks for, a few times at most.
  std::wstring name(longestName + 1, L'\0');
  std::vector<std::uint8_t> data(std::max<::DWORD>(longestData, 1));
  int retries = 0;
  for (::DWORD index = 0;; ++index) {
    ::DWORD nameLength = static_cast<::DWORD>(name.size());
    ::DWORD type = 0, size = static_cast<::DWORD>(data.size());
    rc = ::RegEnumValueW(handle, index, name.data(), &nameLength, nullptr, &type, data.data(),
                         &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_MORE_DATA && ++retries <= 8) {
      name.resize(std::max<std::size_t>(name.size() * 2, 16384));
      data.resize(std::max<std::size_t>(data.size(), size));
      --index;
      continue;
    }
    if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
    RegFileValue value;
    value.name.assign(name.data(), nameLength);
    value.type = static_cast<std::uint32_t>(type);
    value.data.assign(data.begin(), data.begin() + size);
    key.values.push_back(std::move(value));
  }
  out.push_back(std::move(key));

  std::vector<std::wstring> children;
  children.reserve(subKeys);
  name.assign(std::max<::DWORD>(longestSubKey, 255) + 1, L'\0');
  for (::DWORD index = 0;; ++index) {
    ::DWORD length = static_cast<::DWORD>(name.size());
    rc = ::RegEnumKeyExW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
    children.emplace_back(name.data(), length);
  }
  // The registry lists sub-keys in its own order; an export is the same whoever made it.
  std::sort(children.begin(), children.end(), [](const std::wstring& a, const std::wstring& b) {
    return RegNamesCompare(a, b) < 0;
  });
  for (const auto& child : children) {
    if (!deeper) {
      out.push_back(RegFileKey{path + L"\\" + child, {}, false, 0});
      continue;
    }
    Opened sub;
    rc = ::RegOpenKeyExW(handle, child.c_str(), 0, KEY_READ, &sub.handle);
    const std::wstring childPath = path + L"\\" + child;
    // A key removed by someone else in the meantime is simply no longer part of the tree.
    if (rc == ERROR_FILE_NOT_FOUND) continue;
    if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), childPath);
    if (LONG failed = ExportKey(sub.handle, childPath, out, true); failed != ERROR_SUCCESS)
      return failed;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The budget and the pages' allowance (registry_budget.cpp) are the Linux store's: nothing here
// asks them, as the system's registry keeps its own limits.

std::string LastRegistryError() { return t_lastError; }

// The values live in the system's registry, in no folder of ours.
std::string MachineRegistryFolder() { return {}; }
std::string RegistryStoreFolder() { return {}; }

LONG RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM desired, HKEY* result) {
  t_lastError.clear();
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  const std::wstring path = Join(base->path, subKey);
  ::HKEY opened = nullptr;
  ::LSTATUS rc = ::RegOpenKeyExW(base->handle, subKey, options, desired, &opened);
  if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
  *result = Wrap(opened, path);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, wchar_t* className,
                     DWORD options, REGSAM desired, void* security, HKEY* result,
                     DWORD* disposition) {
  t_lastError.clear();
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  const std::wstring path = Join(base->path, subKey);
  ::HKEY created = nullptr;
  ::DWORD how = 0;
  ::LSTATUS rc = ::RegCreateKeyExW(base->handle, subKey, reserved, className, options, desired,
                                   static_cast<LPSECURITY_ATTRIBUTES>(security), &created, &how);
  if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
  if (disposition) *disposition = static_cast<DWORD>(how);
  *result = Wrap(created, path);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* cbData) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  // The header's DWORD is 32 bits like the system's, but another type to the compiler.
  ::DWORD systemType = 0, size = cbData ? *cbData : 0;
  ::DWORD reservedCopy = reserved ? static_cast<::DWORD>(*reserved) : 0;
  ::LSTATUS rc = ::RegQueryValueExW(handle->handle, valueName, reserved ? &reservedCopy : nullptr,
                                    type ? &systemType : nullptr, data, cbData ? &size : nullptr);
  if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *type = systemType;
  if (cbData && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA)) *cbData = size;
  if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
  return Failed(static_cast<LONG>(rc), ValueWhat(handle->path, valueName));
}

LONG RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD cbData) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  return Answer(::RegSetValueExW(handle->handle, valueName, reserved, type, data, cbData),
                ValueWhat(handle->path, valueName));
}

LONG RegDeleteValueW(HKEY key, const wchar_t* valueName) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  return Answer(::RegDeleteValueW(handle->handle, valueName), ValueWhat(handle->path, valueName));
}

LONG RegDeleteTreeW(HKEY key, const wchar_t* subKey) {
  t_lastError.clear();
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  const std::wstring path = Join(base->path, subKey);
  // The system would empty a whole root given no sub-key; the store refuses that everywhere.
  if (base->root && path == base->path)
    return Fail(ERROR_ACCESS_DENIED, text::WideToUtf8(path) + ": a root cannot be deleted");
  return Answer(::RegDeleteTreeW(base->handle, subKey), path);
}

LONG RegCloseKey(HKEY key) {
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  if (handle->root) return ERROR_SUCCESS;
  const ::LSTATUS rc = ::RegCloseKey(key->handle);
  delete key;
  return static_cast<LONG>(rc);
}

LONG RegImportDocument(const RegFileDocument& import, const std::string& fileName) {
  t_lastError.clear();
  // Check every line, and that the registry would allow each change, before changing anything,
  // so a bad line or a key that is not ours to change changes nothing.
  struct Planned {
    ::HKEY root;
    std::wstring path;  // below the root
  };
  std::vector<Planned> targets;
  targets.reserve(import.keys.size());
  for (const auto& key : import.keys) {
    const std::string where = fileName + ":" + std::to_string(key.line) + ": ";
    const std::size_t sep = key.path.find(L'\\');
    const std::wstring_view head(key.path.data(),
                                 sep == std::wstring::npos ? key.path.size() : sep);
    const RootInfo* root = nullptr;
    for (const auto& r : kRoots)
      if (RegNamesEqual(head, r.name)) root = &r;
    if (!root)
      return Fail(ERROR_INVALID_PARAMETER,
                  where + "unknown root in \"" + text::WideToUtf8(key.path) + "\"");
    std::wstring path = sep == std::wstring::npos ? L"" : key.path.substr(sep + 1);
    if (!path.empty() && path.back() == L'\\') path.pop_back();
    // A zero would end the name early and send the key's lines (a removal too) to the key
    // above it.
    if (path.find(L'\0') != std::wstring::npos || !WellFormedPath(path))
      return Fail(ERROR_INVALID_PARAMETER, where + "malformed key name");
    if (key.remove && path.empty())
      return Fail(ERROR_ACCESS_DENIED, where + "a root cannot be deleted");
    for (const auto& value : key.values)
      if (value.name.find_first_of(L"\r\n") != std::wstring::npos)
        return Fail(ERROR_INVALID_PARAMETER,
                    fileName + ":" + std::to_string(value.line) + ": malformed value name");
    targets.push_back({SystemRoot(*root), std::move(path)});
  }
  for (std::size_t i = 0; i < import.keys.size(); ++i) {
    const auto& key = import.keys[i];
    const REGSAM access = key.remove ? (DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)
                                     : (KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    ::LSTATUS rc = MayChange(targets[i].root, targets[i].path, access, !key.remove);
    // A key to remove that does not exist is no change at all.
    if (rc == ERROR_FILE_NOT_FOUND && key.remove) continue;
    if (rc != ERROR_SUCCESS)
      return Failed(static_cast<LONG>(rc),
                    text::Utf8ToWide(fileName + ":" + std::to_string(key.line) + ": ") + key.path);
  }
  for (std::size_t i = 0; i < import.keys.size(); ++i) {
    const auto& key = import.keys[i];
    const std::wstring what =
        text::Utf8ToWide(fileName + ":" + std::to_string(key.line) + ": ") + key.path;
    if (key.remove) {
      ::LSTATUS rc = ::RegDeleteTreeW(targets[i].root, targets[i].path.c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return Failed(static_cast<LONG>(rc), what);
      continue;
    }
    Opened opened;
    ::LSTATUS rc = ::RegCreateKeyExW(targets[i].root, targets[i].path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_QUERY_VALUE,
                                     nullptr, &opened.handle, nullptr);
    if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), what);
    for (const auto& value : key.values) {
      if (value.remove) {
        rc = ::RegDeleteValueW(opened.handle, value.name.c_str());
        if (rc == ERROR_FILE_NOT_FOUND) continue;
      } else {
        // The file holds the bytes as the registry keeps them, text as UTF-16LE already.
        rc = ::RegSetValueExW(opened.handle, value.name.c_str(), 0, value.type,
                              value.data.data(), static_cast<::DWORD>(value.data.size()));
      }
      if (rc != ERROR_SUCCESS)
        return Failed(static_cast<LONG>(rc),
                      text::Utf8ToWide(fileName + ":" + std::to_string(value.line) + ": ") +
                          ValueWhat(key.path, value.name.c_str()));
    }
  }
  return ERROR_SUCCESS;
}

namespace {

LONG Export(HKEY key, const wchar_t* subKey, RegFileDocument& out, bool wholeTree) {
  t_lastError.clear();
  out.keys.clear();
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  const std::wstring path = Join(base->path, subKey);
  Opened opened;
  ::LSTATUS rc = ::RegOpenKeyExW(base->handle, subKey, 0, KEY_READ, &opened.handle);
  if (rc != ERROR_SUCCESS) return Failed(static_cast<LONG>(rc), path);
  LONG failed = ExportKey(opened.handle, path, out.keys, wholeTree);
  if (failed != ERROR_SUCCESS) out.keys.clear();
  return failed;
}

}  // namespace

LONG RegExportTree(HKEY key, const wchar_t* subKey, RegFileDocument& out) {
  return Export(key, subKey, out, true);
}

LONG RegListKey(HKEY key, const wchar_t* subKey, RegFileDocument& out) {
  return Export(key, subKey, out, false);
}

}  // namespace lumen::win
