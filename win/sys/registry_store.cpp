#include "win/sys/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/os/atomic_file.h"
#include "common/os/file_lock.h"
#include "common/text/utf.h"
#include "common/text/utf16le.h"
#include "win/sys/reg_file.h"

namespace lumen::win {

// What a handle stands for: a root and a path below it. No data is cached in it.
struct RegKeyObject {
  int root = 0;            // index into kRoots
  std::wstring path;       // below the root, "\" between levels, empty for the root itself
  REGSAM access = 0;
};

namespace {

struct RootInfo {
  std::uintptr_t handle;
  const wchar_t* name;
};
constexpr std::array<RootInfo, 4> kRoots{{
    {0x80000000u, L"HKEY_CLASSES_ROOT"},
    {0x80000001u, L"HKEY_CURRENT_USER"},
    {0x80000002u, L"HKEY_LOCAL_MACHINE"},
    {0x80000003u, L"HKEY_USERS"},
}};

thread_local std::string t_lastError;

LONG Fail(LONG code, std::string why) {
  t_lastError = std::move(why);
  return code;
}

bool IsTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

constexpr int kMachineRoot = 2;  // HKEY_LOCAL_MACHINE

// Windows' own limits: a level of a key name is at most 255 characters, a tree 512 levels deep.
constexpr std::size_t kMaxKeyLevelLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;

std::string RootFolder(int root) {
  return root == kMachineRoot ? MachineRegistryFolder() : RegistryStoreFolder();
}

std::string RootFile(int root) {
  return RootFolder(root) + "/" + text::WideToUtf8(kRoots[root].name) + ".reg";
}

// The machine-wide root is the administrator's: as on Windows, where a standard user's process
// cannot create or change keys under HKEY_LOCAL_MACHINE, only a process that may write its
// folder (or create it) may change it. The user's own roots are always the user's to change.
LONG CheckMayWrite(int root) {
  if (root != kMachineRoot) return ERROR_SUCCESS;
  std::string folder = MachineRegistryFolder();
  std::string probe = folder;
  while (::access(probe.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::size_t slash = probe.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      probe = "/";
      break;
    }
    probe.resize(slash);
  }
  if (::faccessat(AT_FDCWD, probe.c_str(), W_OK, AT_EACCESS) == 0) return ERROR_SUCCESS;
  return Fail(ERROR_ACCESS_DENIED,
              folder + ": HKEY_LOCAL_MACHINE can be changed by an administrator only");
}

std::wstring FullPath(int root, const std::wstring& path) {
  std::wstring full = kRoots[root].name;
  if (!path.empty()) full += L"\\" + path;
  return full;
}

// The handle's root and path, or nothing for a handle that names no key.
std::optional<RegKeyObject> Resolve(HKEY key) {
  auto raw = reinterpret_cast<std::uintptr_t>(key);
  for (std::size_t i = 0; i < kRoots.size(); ++i)
    if (raw == kRoots[i].handle) return RegKeyObject{static_cast<int>(i), {}, KEY_ALL_ACCESS};
  if (key == nullptr || (raw >= 0x80000000u && raw <= 0x800000FFu)) return std::nullopt;
  return *key;
}

// Joins a handle's path and a sub-key. A trailing "\" is tolerated; an empty level, a name
// that would break the file's line structure, a level longer or a tree deeper than Windows
// allows is refused.
std::optional<std::wstring> JoinPath(const std::wstring& base, const wchar_t* subKey) {
  std::wstring sub = subKey ? subKey : L"";
  if (!sub.empty() && sub.back() == L'\\') sub.pop_back();
  if (sub.empty()) return base;
  std::size_t depth = base.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(base.begin(), base.end(), L'\\'));
  std::size_t start = 0;
  while (true) {
    std::size_t sep = sub.find(L'\\', start);
    std::wstring_view level(sub.data() + start,
                            (sep == std::wstring::npos ? sub.size() : sep) - start);
    if (level.empty() || level.size() > kMaxKeyLevelLength || ++depth > kMaxKeyDepth)
      return std::nullopt;
    for (wchar_t c : level)
      if (c < 0x20) return std::nullopt;
    if (sep == std::wstring::npos) break;
    start = sep + 1;
  }
  return base.empty() ? sub : base + L"\\" + sub;
}

bool ValidValueName(const wchar_t* name) {
  for (const wchar_t* p = name; p && *p; ++p)
    if (*p == L'\r' || *p == L'\n') return false;
  return true;
}

// True when `path` is `ancestor` or lies below it.
bool IsAtOrBelow(std::wstring_view path, std::wstring_view ancestor) {
  if (path.size() < ancestor.size()) return false;
  if (!RegNamesEqual(path.substr(0, ancestor.size()), ancestor)) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == L'\\';
}

// Loads a root's file. A missing file is an empty root.
LONG Load(int root, RegFileDocument& document) {
  std::string file = RootFile(root);
  document.keys.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    LONG code = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB;
    return Fail(code, file + ": " + std::strerror(errno));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = file + ": " + std::strerror(errno);
      ::close(fd);
      return Fail(ERROR_BADDB, why);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string error;
  if (!ParseRegFile(bytes, file, document, error)) return Fail(ERROR_BADDB, error);
  // A store file holds its own root only, and never the removal marks of an import file.
  const std::wstring rootName = kRoots[root].name;
  RegFileDocument merged;
  for (auto& key : document.keys) {
    auto where = [&](const std::string& what) {
      return file + ":" + std::to_string(key.line) + ": " + what;
    };
    if (key.remove) return Fail(ERROR_BADDB, where("removal marks belong in files to import"));
    if (!IsAtOrBelow(key.path, rootName))
      return Fail(ERROR_BADDB, where("key outside " + text::WideToUtf8(rootName)));
    for (const auto& value : key.values)
      if (value.remove)
        return Fail(ERROR_BADDB, file + ":" + std::to_string(value.line) +
                                     ": removal marks belong in files to import");
    // A key written twice by hand counts once, later values winning.
    RegFileKey* same = nullptr;
    for (auto& k : merged.keys)
      if (RegNamesEqual(k.path, key.path)) same = &k;
    if (!same) {
      merged.keys.push_back(RegFileKey{key.path, {}, false, key.line});
      same = &merged.keys.back();
    }
    for (auto& value : key.values) PutRegValue(*same, std::move(value));
  }
  document = std::move(merged);
  return ERROR_SUCCESS;
}

RegFileKey* FindKey(RegFileDocument& document, std::wstring_view fullPath) {
  for (auto& key : document.keys)
    if (RegNamesEqual(key.path, fullPath)) return &key;
  return nullptr;
}

bool KeyExists(const RegFileDocument& document, std::wstring_view fullPath) {
  for (const auto& key : document.keys)
    if (IsAtOrBelow(key.path, fullPath)) return true;
  return false;
}

// Adds the key and every missing ancestor below the root, each at its sorted place. One pass
// over the document finds what exists and one merge places the rest, so a deep key costs time
// in proportion to the file, not to its depth times the file.
RegFileKey& EnsureKey(RegFileDocument& document, int root, const std::wstring& path) {
  // The key's own full path and its ancestors', shallowest first, which is also sorted order.
  std::vector<std::wstring> chain;
  if (path.empty()) chain.emplace_back(kRoots[root].name);
  for (std::size_t sep = 0; !path.empty(); ++sep) {
    sep = path.find(L'\\', sep);
    chain.push_back(FullPath(root, path.substr(0, sep)));
    if (sep == std::wstring::npos) break;
  }
  const std::size_t rootLevels = path.empty() ? 0 : 1;  // chain[0]'s count of "\"
  std::vector<std::size_t> found(chain.size(), document.keys.size());
  for (std::size_t i = 0; i < document.keys.size(); ++i) {
    const std::wstring& p = document.keys[i].path;
    std::size_t level = static_cast<std::size_t>(std::count(p.begin(), p.end(), L'\\'));
    if (level < rootLevels || level - rootLevels >= chain.size()) continue;
    level -= rootLevels;
    if (found[level] == document.keys.size() && RegNamesEqual(p, chain[level])) found[level] = i;
  }
  std::size_t target = found.back();
  if (target != document.keys.size()) return document.keys[target];

  std::vector<RegFileKey> merged;
  merged.reserve(document.keys.size() + chain.size());
  std::size_t next = 0;  // the next chain entry that may need adding
  auto addMissingBefore = [&](const std::wstring* bound) {
    for (; next < chain.size(); ++next) {
      if (found[next] != document.keys.size()) continue;
      if (bound && RegNamesCompare(*bound, chain[next]) <= 0) break;
      RegFileKey added;
      added.path = std::move(chain[next]);
      found[next] = document.keys.size() + 1;  // added: no longer missing
      merged.push_back(std::move(added));
      if (next + 1 == chain.size()) target = merged.size() - 1;
    }
  };
  for (auto& key : document.keys) {
    addMissingBefore(&key.path);
    merged.push_back(std::move(key));
  }
  addMissingBefore(nullptr);
  document.keys = std::move(merged);
  return document.keys[target];
}

LONG MakeFolder(const std::string& folder, mode_t mode) {
  // Create each missing level; the user's store folder is private to the user, the machine's
  // is readable by every user.
  std::string partial;
  std::size_t start = 1;
  while (true) {
    std::size_t sep = folder.find('/', start);
    partial = folder.substr(0, sep);
    if (::mkdir(partial.c_str(), sep == std::string::npos ? mode : 0755) != 0 && errno != EEXIST)
      return Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT,
                  partial + ": " + std::strerror(errno));
    if (sep == std::string::npos) return ERROR_SUCCESS;
    start = sep + 1;
  }
}

// Replaces a root's file with the document; readers see the old file or the new one, never a mix.
LONG Save(int root, const RegFileDocument& document) {
  std::string file = RootFile(root);
  Result<> r = os::ReplaceFileContent(file, WriteRegFile(document));
  if (r.ok()) return ERROR_SUCCESS;
  return Fail(r.code() == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT, r.message());
}

// Holds the exclusive lock of a store folder for as long as it lives.
class StoreLock {
 public:
  explicit StoreLock(const std::string& folder)
      : status_(MakeFolder(folder, folder == RegistryStoreFolder() ? 0700 : 0755)) {
    if (status_ != ERROR_SUCCESS) return;
    std::string lockPath = folder + "/registry.lock";
    lock_.emplace(lockPath, 0600);
    if (lock_->busy())  // another writer held the store for the whole (bounded) wait
      status_ = Fail(ERROR_LOCK_VIOLATION, lockPath + ": held by another writer");
    else if (!lock_->held())
      status_ = Fail(lock_->error() == EACCES ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT,
                     lockPath + ": " + std::strerror(lock_->error()));
  }
  LONG status() const { return status_; }

 private:
  LONG status_;
  std::optional<os::ExclusiveFileLock> lock_;
};

// Runs `change` on the current content of a root under the store's lock and saves the result
// when `change` succeeds and altered something.
LONG Modify(int root, const std::function<LONG(RegFileDocument&, bool& changed)>& change) {
  if (LONG rc = CheckMayWrite(root); rc != ERROR_SUCCESS) return rc;
  StoreLock lock(RootFolder(root));
  if (lock.status() != ERROR_SUCCESS) return lock.status();
  // Holding the lock, no other writer is mid-replace: a temporary still there was left by one
  // that died.
  os::RemoveStaleTemporaries(RootFile(root));
  RegFileDocument document;
  if (LONG rc = Load(root, document); rc != ERROR_SUCCESS) return rc;
  bool changed = false;
  if (LONG rc = change(document, changed); rc != ERROR_SUCCESS) return rc;
  return changed ? Save(root, document) : ERROR_SUCCESS;
}

// The root a full key path starts with, and the path below it.
std::optional<std::pair<int, std::wstring>> SplitRoot(const std::wstring& full) {
  std::size_t sep = full.find(L'\\');
  std::wstring_view head(full.data(), sep == std::wstring::npos ? full.size() : sep);
  for (std::size_t i = 0; i < kRoots.size(); ++i)
    if (RegNamesEqual(head, kRoots[i].name))
      return std::pair{static_cast<int>(i), sep == std::wstring::npos ? L"" : full.substr(sep + 1)};
  return std::nullopt;
}

}  // namespace

std::string LastRegistryError() { return t_lastError; }

std::string MachineRegistryFolder() {
  const char* folder = std::getenv("LUMEN_MACHINE_REGISTRY");
  if (folder && folder[0] == '/') return folder;
  return "/etc/lumen";
}

std::string RegistryStoreFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/lumen";
  const char* home = std::getenv("HOME");
  std::string base = home && home[0] ? home : "";
  if (base.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) base = pw->pw_dir;
  }
  return base + "/.config/lumen";
}

LONG RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD, REGSAM desired, HKEY* result) {
  t_lastError.clear();
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto path = JoinPath(base->path, subKey);
  if (!path) return Fail(ERROR_FILE_NOT_FOUND, "malformed key name");
  RegFileDocument document;
  if (LONG rc = Load(base->root, document); rc != ERROR_SUCCESS) return rc;
  if (!path->empty() && !KeyExists(document, FullPath(base->root, *path)))
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(FullPath(base->root, *path)) +
                                          ": no such key");
  *result = new RegKeyObject{base->root, *path, desired};
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD, wchar_t*, DWORD, REGSAM desired,
                     void*, HKEY* result, DWORD* disposition) {
  t_lastError.clear();
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto path = JoinPath(base->path, subKey);
  if (!path)
    return Fail(ERROR_INVALID_PARAMETER,
                "malformed key name (an empty level, a control character, a level over 255 "
                "characters or more than 512 levels)");
  if (desired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
    if (LONG rc = CheckMayWrite(base->root); rc != ERROR_SUCCESS) return rc;
  bool created = false;
  LONG rc = Modify(base->root, [&](RegFileDocument& document, bool& changed) {
    std::wstring full = FullPath(base->root, *path);
    if (!KeyExists(document, full)) {
      EnsureKey(document, base->root, *path);
      created = changed = true;
    }
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new RegKeyObject{base->root, *path, desired};
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  if (!(handle->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  RegFileDocument document;
  if (LONG rc = Load(handle->root, document); rc != ERROR_SUCCESS) return rc;
  std::wstring full = FullPath(handle->root, handle->path);
  if (!KeyExists(document, full))
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": key was removed");
  std::wstring name = valueName ? valueName : L"";
  const RegFileKey* owner = FindKey(document, full);
  const RegFileValue* found = nullptr;
  if (owner)
    for (const auto& v : owner->values)
      if (RegNamesEqual(v.name, name)) found = &v;
  if (!found)
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no value \"" +
                                          text::WideToUtf8(name) + "\"");
  // Text crosses this interface as wchar_t units; the file keeps Windows' UTF-16LE.
  std::vector<BYTE> bytes;
  if (IsTextType(found->type)) {
    const std::wstring units = text::Utf16LeToWide(found->data);
    const auto* p = reinterpret_cast<const BYTE*>(units.data());
    bytes.assign(p, p + units.size() * sizeof(wchar_t));
  } else {
    bytes = found->data;
  }
  if (type) *type = found->type;
  if (!cbData) return ERROR_SUCCESS;
  DWORD available = *cbData;
  *cbData = static_cast<DWORD>(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (available < bytes.size()) return ERROR_MORE_DATA;
  std::copy(bytes.begin(), bytes.end(), data);
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD cbData) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  if (!(handle->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!data && cbData) return ERROR_INVALID_PARAMETER;
  if (!ValidValueName(valueName)) return Fail(ERROR_INVALID_PARAMETER, "malformed value name");
  RegFileValue value;
  value.name = valueName ? valueName : L"";
  value.type = type;
  if (IsTextType(type)) {
    std::wstring units(reinterpret_cast<const wchar_t*>(data), cbData / sizeof(wchar_t));
    bool terminated = !units.empty() && units.back() == L'\0';
    if (terminated) units.pop_back();
    value.data = TextToRegBytes(units);  // adds the terminator back
    if (!terminated) value.data.resize(value.data.size() - 2);
  } else if (cbData) {
    value.data.assign(data, data + cbData);
  }
  return Modify(handle->root, [&](RegFileDocument& document, bool& changed) {
    std::wstring full = FullPath(handle->root, handle->path);
    if (!KeyExists(document, full) && !handle->path.empty())
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": key was removed");
    PutRegValue(EnsureKey(document, handle->root, handle->path), value);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY key, const wchar_t* valueName) {
  t_lastError.clear();
  auto handle = Resolve(key);
  if (!handle) return ERROR_INVALID_HANDLE;
  if (!(handle->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::wstring name = valueName ? valueName : L"";
  return Modify(handle->root, [&](RegFileDocument& document, bool& changed) {
    std::wstring full = FullPath(handle->root, handle->path);
    RegFileKey* owner = FindKey(document, full);
    auto it = owner ? std::find_if(owner->values.begin(), owner->values.end(),
                                   [&](const RegFileValue& v) {
                                     return RegNamesEqual(v.name, name);
                                   })
                    : std::vector<RegFileValue>::iterator{};
    if (!owner || it == owner->values.end())
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no value \"" +
                                            text::WideToUtf8(name) + "\"");
    owner->values.erase(it);
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteTreeW(HKEY key, const wchar_t* subKey) {
  t_lastError.clear();
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto path = JoinPath(base->path, subKey);
  if (!path) return Fail(ERROR_FILE_NOT_FOUND, "malformed key name");
  if (path->empty()) return Fail(ERROR_ACCESS_DENIED, "a root cannot be deleted");
  return Modify(base->root, [&](RegFileDocument& document, bool& changed) {
    std::wstring full = FullPath(base->root, *path);
    if (!KeyExists(document, full))
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no such key");
    std::erase_if(document.keys, [&](const RegFileKey& k) { return IsAtOrBelow(k.path, full); });
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegImportDocument(const RegFileDocument& import, const std::string& fileName) {
  t_lastError.clear();
  // Check everything before touching anything, so a bad line changes nothing.
  std::array<bool, kRoots.size()> touched{};
  std::vector<std::pair<int, std::wstring>> targets;
  for (const auto& key : import.keys) {
    auto where = fileName + ":" + std::to_string(key.line) + ": ";
    auto split = SplitRoot(key.path);
    if (!split)
      return Fail(ERROR_INVALID_PARAMETER, where + "unknown root in \"" +
                                               text::WideToUtf8(key.path) + "\"");
    // A zero would end the name early and send the key's lines (a removal too) to the key
    // above it; names hold no control characters.
    auto path = split->second.find(L'\0') == std::wstring::npos
                    ? JoinPath(L"", split->second.c_str())
                    : std::nullopt;
    if (!path)
      return Fail(ERROR_INVALID_PARAMETER, where + "malformed key name");
    if (key.remove && path->empty())
      return Fail(ERROR_ACCESS_DENIED, where + "a root cannot be deleted");
    for (const auto& value : key.values)
      if (value.name.find_first_of(L"\r\n") != std::wstring::npos)
        return Fail(ERROR_INVALID_PARAMETER, fileName + ":" + std::to_string(value.line) +
                                                 ": malformed value name");
    touched[static_cast<std::size_t>(split->first)] = true;
    targets.emplace_back(split->first, *path);
  }
  // One lock per folder the touched roots live in, always taken in the same order.
  std::vector<std::string> folders;
  for (std::size_t root = 0; root < kRoots.size(); ++root) {
    if (!touched[root]) continue;
    if (LONG rc = CheckMayWrite(static_cast<int>(root)); rc != ERROR_SUCCESS) return rc;
    std::string folder = RootFolder(static_cast<int>(root));
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  std::sort(folders.begin(), folders.end());
  std::vector<std::unique_ptr<StoreLock>> locks;
  for (const std::string& folder : folders) {
    locks.push_back(std::make_unique<StoreLock>(folder));
    if (locks.back()->status() != ERROR_SUCCESS) return locks.back()->status();
  }
  for (std::size_t root = 0; root < kRoots.size(); ++root)
    if (touched[root]) os::RemoveStaleTemporaries(RootFile(static_cast<int>(root)));
  std::array<RegFileDocument, kRoots.size()> documents;
  for (std::size_t root = 0; root < kRoots.size(); ++root)
    if (touched[root])
      if (LONG rc = Load(static_cast<int>(root), documents[root]); rc != ERROR_SUCCESS) return rc;
  for (std::size_t i = 0; i < import.keys.size(); ++i) {
    const auto& key = import.keys[i];
    auto [root, path] = targets[i];
    RegFileDocument& document = documents[static_cast<std::size_t>(root)];
    std::wstring full = FullPath(root, path);
    if (key.remove) {
      std::erase_if(document.keys, [&](const RegFileKey& k) { return IsAtOrBelow(k.path, full); });
      continue;
    }
    RegFileKey& owner = EnsureKey(document, root, path);
    for (const auto& value : key.values) {
      if (!value.remove) {
        PutRegValue(owner, value);
        continue;
      }
      std::erase_if(owner.values,
                    [&](const RegFileValue& v) { return RegNamesEqual(v.name, value.name); });
    }
  }
  for (std::size_t root = 0; root < kRoots.size(); ++root)
    if (touched[root])
      if (LONG rc = Save(static_cast<int>(root), documents[root]); rc != ERROR_SUCCESS) return rc;
  return ERROR_SUCCESS;
}

LONG RegExportTree(HKEY key, const wchar_t* subKey, RegFileDocument& out) {
  t_lastError.clear();
  out.keys.clear();
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto path = JoinPath(base->path, subKey);
  if (!path) return Fail(ERROR_FILE_NOT_FOUND, "malformed key name");
  RegFileDocument document;
  if (LONG rc = Load(base->root, document); rc != ERROR_SUCCESS) return rc;
  std::wstring full = FullPath(base->root, *path);
  if (!path->empty() && !KeyExists(document, full))
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no such key");
  for (auto& k : document.keys)
    if (IsAtOrBelow(k.path, full)) out.keys.push_back(std::move(k));
  auto self = std::find_if(out.keys.begin(), out.keys.end(),
                           [&](const RegFileKey& k) { return RegNamesEqual(k.path, full); });
  if (self != out.keys.end()) {
    std::rotate(out.keys.begin(), self, self + 1);
  } else {
    RegFileKey self;
    self.path = full;
    out.keys.insert(out.keys.begin(), std::move(self));
  }
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!Resolve(key)) return ERROR_INVALID_HANDLE;
  auto raw = reinterpret_cast<std::uintptr_t>(key);
  if (raw < 0x80000000u || raw > 0x800000FFu) delete key;
  return ERROR_SUCCESS;
}

}  // namespace lumen::win
