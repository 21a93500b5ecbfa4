#include "win/sys/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/os/atomic_file.h"
#include "common/os/file_lock.h"
#include "common/text/utf.h"
#include "common/text/utf16le.h"
#include "win/sys/reg_file.h"
#include "win/sys/registry_budget.h"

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

// Windows' own limits: a level of a key name is at most 255 characters, a tree 512 levels deep,
// a value's name at most 16,383 characters.
constexpr std::size_t kMaxKeyLevelLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxValueNameLength = 16383;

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

HKEY RootHandle(int root) { return reinterpret_cast<HKEY>(kRoots[root].handle); }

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
    // Windows counts a level's length in UTF-16 units: a character beyond the first plane, one
    // wchar_t here, takes two there.
    std::size_t units = 0;
    for (wchar_t c : level) {
      if (c < 0x20) return std::nullopt;
      units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
    }
    if (level.empty() || units > kMaxKeyLevelLength || ++depth > kMaxKeyDepth)
      return std::nullopt;
    if (sep == std::wstring::npos) break;
    start = sep + 1;
  }
  return base.empty() ? sub : base + L"\\" + sub;
}

// A value's name holds no line break, which would end its line in the file, and at most
// 16,383 UTF-16 units, as on Windows.
bool ValidValueName(const wchar_t* name) {
  std::size_t units = 0;
  for (const wchar_t* p = name; p && *p; ++p) {
    if (*p == L'\r' || *p == L'\n') return false;
    units += static_cast<std::uint32_t>(*p) > 0xFFFF ? 2 : 1;
  }
  return units <= kMaxValueNameLength;
}

// True when `path` is `ancestor` or lies below it.
bool IsAtOrBelow(std::wstring_view path, std::wstring_view ancestor) {
  if (path.size() < ancestor.size()) return false;
  if (!RegNamesEqual(path.substr(0, ancestor.size()), ancestor)) return false;
  return path.size() == ancestor.size() || path[ancestor.size()] == L'\\';
}

// The first bytes of every file the store writes.
const std::string kFileHead = std::string(kRegFileHeader) + "\n\n";

// One key as the store keeps it between calls: its content and its lines as the file holds them,
// so that a change rewrites the text of the keys it touches only.
struct StoredKey {
  RegFileKey key;
  std::string text;
};

// A root's content as this thread last read or wrote it, and what is needed to tell whether
// the file still holds it. Several processes share the store, so a copy is used only while the
// file's bytes are exactly those it was made from: sizes, times and inode numbers can all
// repeat for a different content (a rename reuses inodes, timestamps are coarse), the bytes
// cannot. Reading them back is a read from the page cache and a comparison, far cheaper than
// parsing them again.
struct RootCache {
  std::string file;              // the file this was made from; empty: nothing is cached
  bool present = false;          // whether that file existed
  LONG status = ERROR_SUCCESS;   // ERROR_BADDB for a file that cannot be used, `error` says why
  std::string error;
  bool canonical = true;         // the file holds exactly kFileHead and every key's text
  std::string bytes;             // otherwise its bytes (hand-edited, UTF-16, or unusable)
  std::vector<StoredKey> keys;   // in the file's order
  bool sorted = true;            // names strictly ascending, as the store itself places keys
  std::size_t size = kFileHead.size();  // the file's size as the store writes it
};

// Each thread keeps its own copies: the handlers run on one thread, and no thread ever waits
// for another's read. A copy another thread made stale is noticed like any other change.
thread_local std::array<RootCache, kRoots.size()> t_cache;

// Calls `each` with the pieces the cached file consists of, in order, while it answers true.
template <typename Each>
bool ForEachPiece(const RootCache& cache, Each each) {
  if (!cache.canonical) return each(std::string_view(cache.bytes));
  if (!each(std::string_view(kFileHead))) return false;
  for (const auto& key : cache.keys)
    if (!each(std::string_view(key.text))) return false;
  return true;
}

std::size_t CachedFileSize(const RootCache& cache) {
  return cache.canonical ? cache.size : cache.bytes.size();
}

// Whether the rest of `fd` is exactly the cached file.
bool FileHolds(int fd, const RootCache& cache) {
  char buffer[65536];
  std::size_t filled = 0, used = 0;
  auto fill = [&]() {
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    used = 0;
    return filled > 0;
  };
  bool same = ForEachPiece(cache, [&](std::string_view piece) {
    while (!piece.empty()) {
      if (used == filled && !fill()) return false;
      std::size_t n = std::min(piece.size(), filled - used);
      if (std::memcmp(piece.data(), buffer + used, n) != 0) return false;
      piece.remove_prefix(n);
      used += n;
    }
    return true;
  });
  return same && used == filled && !fill();
}

// The whole of `fd` from its start.
bool ReadAll(int fd, std::size_t sizeHint, std::string& bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  bytes.clear();
  bytes.reserve(sizeHint + 1);
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Folds items that repeat a name into the first of that name, which keeps its place and
// spelling: merge(first, later) for each later one in order, as putting them one after the other
// would. One pass with a table of names by their case-blind hash, so that a key of a hundred
// thousand values costs no more than reading them.
template <typename T, typename NameOf, typename Merge>
void MergeRepeated(std::vector<T>& items, NameOf nameOf, Merge merge) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<std::size_t> hashes(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t h = 14695981039346656037u;
    for (wchar_t c : std::wstring_view(nameOf(items[i])))
      h = (h ^ RegNameFold(c)) * 1099511628211u;
    hashes[i] = h;
  }
  std::size_t mask = 1;
  while (mask < 2 * n) mask <<= 1;
  --mask;
  constexpr std::size_t kEmpty = SIZE_MAX;
  std::vector<std::size_t> slots(mask + 1, kEmpty);
  std::vector<bool> drop(n);
  bool repeated = false;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t slot = hashes[i] & mask;
    while (slots[slot] != kEmpty &&
           !(hashes[slots[slot]] == hashes[i] &&
             RegNamesEqual(nameOf(items[slots[slot]]), nameOf(items[i]))))
      slot = (slot + 1) & mask;
    if (slots[slot] == kEmpty) {
      slots[slot] = i;
      continue;
    }
    merge(items[slots[slot]], items[i]);
    drop[i] = repeated = true;
  }
  if (!repeated) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!drop[i]) {
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
  items.resize(kept);
}

// A key written twice by hand counts once, at its first place, later values winning; so does a
// value. Answers whether the keys were in ascending order (and so none repeated).
bool MergeRepeatedKeys(std::vector<RegFileKey>& keys) {
  bool ascending = true;
  for (std::size_t i = 1; i < keys.size() && ascending; ++i)
    ascending = RegNamesCompare(keys[i - 1].path, keys[i].path) < 0;
  if (!ascending)
    MergeRepeated(keys, [](const RegFileKey& k) -> const std::wstring& { return k.path; },
                  [](RegFileKey& into, RegFileKey& from) {
                    for (auto& value : from.values) into.values.push_back(std::move(value));
                  });
  for (auto& key : keys)
    MergeRepeated(key.values, [](const RegFileValue& v) -> const std::wstring& { return v.name; },
                  [](RegFileValue& into, RegFileValue& from) {
                    into.type = from.type;
                    into.data = std::move(from.data);
                  });
  return ascending;
}

// Makes `cache` the content of a root's file from its bytes. A file that cannot be used is
// remembered as such, so that it is not parsed again until it changes.
LONG Rebuild(int root, const std::string& file, std::string bytes, RootCache& cache) {
  cache = RootCache{};
  cache.file = file;
  cache.present = true;
  auto unusable = [&](std::string why) {
    cache.status = ERROR_BADDB;
    cache.error = std::move(why);
    cache.canonical = false;
    cache.bytes = std::move(bytes);
    return Fail(ERROR_BADDB, cache.error);
  };
  RegFileDocument document;
  std::string error;
  if (!ParseRegFile(bytes, file, document, error)) return unusable(error);
  // A store file holds its own root only, and never the removal marks of an import file.
  const std::wstring rootName = kRoots[root].name;
  for (const auto& key : document.keys) {
    auto where = [&](int line, const std::string& what) {
      return file + ":" + std::to_string(line) + ": " + what;
    };
    if (key.remove) return unusable(where(key.line, "removal marks belong in files to import"));
    if (!IsAtOrBelow(key.path, rootName))
      return unusable(where(key.line, "key outside " + text::WideToUtf8(rootName)));
    for (const auto& value : key.values)
      if (value.remove)
        return unusable(where(value.line, "removal marks belong in files to import"));
  }
  const bool ascending = MergeRepeatedKeys(document.keys);
  cache.keys.reserve(document.keys.size());
  for (auto& key : document.keys) {
    StoredKey stored{std::move(key), {}};
    AppendRegFileKey(stored.text, stored.key);
    cache.size += stored.text.size();
    cache.keys.push_back(std::move(stored));
  }
  for (std::size_t i = 1; i < cache.keys.size() && !ascending && cache.sorted; ++i)
    cache.sorted = RegNamesCompare(cache.keys[i - 1].key.path, cache.keys[i].key.path) < 0;
  std::size_t at = 0;
  cache.canonical = cache.size == bytes.size() && ForEachPiece(cache, [&](std::string_view piece) {
    bool same = std::memcmp(piece.data(), bytes.data() + at, piece.size()) == 0;
    at += piece.size();
    return same;
  });
  if (!cache.canonical) cache.bytes = std::move(bytes);
  return ERROR_SUCCESS;
}

// This thread's copy of a root, brought up to date with the file. A missing file is an empty
// root.
LONG Current(int root, RootCache*& out) {
  const std::string file = RootFile(root);
  RootCache& cache = t_cache[static_cast<std::size_t>(root)];
  out = &cache;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    cache = RootCache{};
    if (error == ENOENT) {
      cache.file = file;
      return ERROR_SUCCESS;
    }
    return Fail(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_BADDB,
                file + ": " + std::strerror(error));
  }
  struct stat info {};
  const bool known = ::fstat(fd, &info) == 0 && cache.file == file && cache.present &&
                     static_cast<std::size_t>(info.st_size) == CachedFileSize(cache);
  if (known && FileHolds(fd, cache)) {
    ::close(fd);
    return cache.status == ERROR_SUCCESS ? ERROR_SUCCESS : Fail(cache.status, cache.error);
  }
  std::string bytes;
  const bool read = ReadAll(fd, static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), bytes);
  const int error = errno;
  ::close(fd);
  if (!read) {
    cache = RootCache{};
    return Fail(ERROR_BADDB, file + ": " + std::strerror(error));
  }
  return Rebuild(root, file, std::move(bytes), cache);
}

// The order of two names that agree, ignoring case, in their first `skip` characters.
int CompareFrom(std::wstring_view a, std::wstring_view b, std::size_t skip) {
  return RegNamesCompare(a.substr(skip), b.substr(skip));
}

// In a sorted root, the first key of [lo, hi) not before `name`; every key there agrees with
// `name` in its first `skip` characters.
std::size_t LowerBound(const RootCache& cache, std::size_t lo, std::size_t hi,
                       std::wstring_view name, std::size_t skip) {
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (CompareFrom(cache.keys[mid].key.path, name, skip) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// In a sorted root, the keys of [lo, hi) whose names start with `prefix` (a name and its "\"):
// they follow one another. Every key in [lo, hi) agrees with `prefix` in its first `skip`
// characters.
std::pair<std::size_t, std::size_t> PrefixRange(const RootCache& cache, std::size_t lo,
                                                std::size_t hi, std::wstring_view prefix,
                                                std::size_t skip) {
  const std::size_t first = LowerBound(cache, lo, hi, prefix, skip);
  auto starts = [&](std::size_t i) {
    const std::wstring& path = cache.keys[i].key.path;
    return path.size() >= prefix.size() &&
           RegNamesEqual(std::wstring_view(path).substr(skip, prefix.size() - skip),
                         prefix.substr(skip));
  };
  std::size_t a = first, b = hi;
  while (a < b) {
    std::size_t mid = a + (b - a) / 2;
    if (starts(mid))
      a = mid + 1;
    else
      b = mid;
  }
  return {first, a};
}

// The index of the key named `full`, or the number of keys.
std::size_t FindKey(const RootCache& cache, std::wstring_view full) {
  const std::size_t n = cache.keys.size();
  if (cache.sorted) {
    std::size_t i = LowerBound(cache, 0, n, full, 0);
    return i < n && RegNamesEqual(cache.keys[i].key.path, full) ? i : n;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (RegNamesEqual(cache.keys[i].key.path, full)) return i;
  return n;
}

// A key exists when it has lines of its own or a key below it has.
bool KeyExists(const RootCache& cache, std::wstring_view full) {
  if (!cache.sorted) {
    for (const auto& key : cache.keys)
      if (IsAtOrBelow(key.key.path, full)) return true;
    return false;
  }
  if (FindKey(cache, full) != cache.keys.size()) return true;
  const std::wstring below = std::wstring(full) + L"\\";
  auto [first, last] = PrefixRange(cache, 0, cache.keys.size(), below, 0);
  return first != last;
}

// The key and every missing ancestor below the root that RegCreateKeyEx would add, with the
// places they go to, worked out before anything changes so that a change past the budget can
// be refused whole.
struct KeyPlan {
  std::size_t existing = SIZE_MAX;    // the key's index when it has lines already
  std::vector<StoredKey> added;       // shallowest first, which is also sorted order
  std::vector<std::size_t> before;    // the index each added key is placed before
  std::size_t bytes = 0;              // what they add to the file
};

KeyPlan PlanKey(const RootCache& cache, int root, const std::wstring& path) {
  // The key's own full path and its ancestors': prefixes of `full`.
  const std::wstring full = FullPath(root, path);
  std::vector<std::size_t> ends;
  if (!path.empty())
    for (std::size_t sep = full.find(L'\\'); (sep = full.find(L'\\', sep + 1)) != std::wstring::npos;)
      ends.push_back(sep);
  ends.push_back(full.size());

  KeyPlan plan;
  auto add = [&](std::size_t level, std::size_t before) {
    StoredKey key;
    key.key.path = full.substr(0, ends[level]);
    AppendRegFileKey(key.text, key.key);
    plan.bytes += key.text.size();
    plan.added.push_back(std::move(key));
    plan.before.push_back(before);
  };
  const std::size_t n = cache.keys.size();
  if (cache.sorted) {
    // Each level's search is confined to the keys below the level above, and compares only
    // the characters after the part they share.
    std::size_t lo = 0, hi = n, skip = 0;
    for (std::size_t level = 0; level < ends.size(); ++level) {
      const std::wstring_view name(full.data(), ends[level]);
      const std::size_t at = LowerBound(cache, lo, hi, name, skip);
      const bool exists = at < hi && cache.keys[at].key.path.size() == name.size() &&
                          CompareFrom(cache.keys[at].key.path, name, skip) == 0;
      if (!exists)
        add(level, at);
      else if (level + 1 == ends.size())
        plan.existing = at;
      if (level + 1 == ends.size()) break;
      const std::wstring_view below(full.data(), ends[level] + 1);
      std::tie(lo, hi) = PrefixRange(cache, exists ? at + 1 : at, hi, below, skip);
      skip = below.size();
    }
    return plan;
  }
  // Keys in the file's own order: each missing level goes before the first key, from where
  // the level above went, that sorts after it.
  std::vector<std::size_t> found(ends.size(), n);
  const std::size_t rootLevels = path.empty() ? 0 : 1;  // the shallowest level's count of "\"
  for (std::size_t i = 0; i < n; ++i) {
    const std::wstring& p = cache.keys[i].key.path;
    std::size_t level = static_cast<std::size_t>(std::count(p.begin(), p.end(), L'\\'));
    if (level < rootLevels || level - rootLevels >= ends.size()) continue;
    level -= rootLevels;
    if (found[level] == n && RegNamesEqual(p, std::wstring_view(full.data(), ends[level])))
      found[level] = i;
  }
  std::size_t at = 0;
  for (std::size_t level = 0; level < ends.size(); ++level) {
    if (found[level] != n) continue;
    const std::wstring_view name(full.data(), ends[level]);
    while (at < n && RegNamesCompare(cache.keys[at].key.path, name) < 0) ++at;
    add(level, at);
  }
  if (found.back() != n) plan.existing = found.back();
  return plan;
}

// Places the planned keys and answers the index of the key the plan was made for.
std::size_t AddKeys(RootCache& cache, KeyPlan& plan) {
  const std::size_t n = cache.keys.size(), m = plan.added.size();
  std::size_t target = plan.existing;
  if (target != SIZE_MAX)
    for (std::size_t before : plan.before) target += before <= plan.existing;
  else
    target = plan.before.back() + m - 1;
  if (m == 0) return target;
  cache.keys.resize(n + m);
  std::size_t read = n, write = n + m;
  for (std::size_t k = m; k-- > 0;) {
    while (read > plan.before[k]) cache.keys[--write] = std::move(cache.keys[--read]);
    cache.keys[--write] = std::move(plan.added[k]);
  }
  cache.size += plan.bytes;
  return target;
}

// Replaces one value's line in a key's text (`to` empty: removes it). A value's line starts
// with its quoted name, unique in its key, and ends where the next value's, the next key's or
// the blank line after the key starts, so the line preceded by its line end is found once.
bool ReplaceLine(RootCache& cache, StoredKey& key, const std::string& from, const std::string& to) {
  const std::size_t at = key.text.find("\n" + from);
  if (at == std::string::npos) return false;
  key.text.replace(at + 1, from.size(), to);
  cache.size = cache.size - from.size() + to.size();
  return true;
}

// Writes the key's text again after its values changed.
void Rewrite(RootCache& cache, StoredKey& key) {
  std::string text;
  text.reserve(key.text.size());
  AppendRegFileKey(text, key.key);
  cache.size = cache.size - key.text.size() + text.size();
  key.text = std::move(text);
}

// Removes the key and everything below it.
void EraseTree(RootCache& cache, std::wstring_view full) {
  auto& keys = cache.keys;
  auto forget = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) cache.size -= keys[i].text.size();
    keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(first),
               keys.begin() + static_cast<std::ptrdiff_t>(last));
  };
  if (!cache.sorted) {
    std::erase_if(keys, [&](const StoredKey& k) {
      if (!IsAtOrBelow(k.key.path, full)) return false;
      cache.size -= k.text.size();
      return true;
    });
    return;
  }
  const std::wstring below = std::wstring(full) + L"\\";
  auto [first, last] = PrefixRange(cache, 0, keys.size(), below, 0);
  forget(first, last);
  if (std::size_t self = FindKey(cache, full); self != keys.size()) forget(self, self + 1);
}

// The bytes a root's file holds now, 0 when there is none; read by a change to another root
// that shares its page allowance, under the same lock (the user's roots share a folder). A file
// that cannot be parsed still has its size; one that cannot be read fails the change.
LONG MeasureRoot(int root, std::size_t& bytes) {
  const std::string said = t_lastError;
  RootCache* cache = nullptr;
  const LONG rc = Current(root, cache);
  if (rc != ERROR_SUCCESS && !cache->present) return rc;
  t_lastError = said;
  bytes = cache->present ? CachedFileSize(*cache) : 0;
  return ERROR_SUCCESS;
}

// The roots an import holds changed copies of (null for the others).
using PendingRoots = std::array<const RootCache*, kRoots.size()>;

// Whether a change may make `root` `after` bytes (from `before`): see JudgeRegistryGrowth. For
// a page's change, the other roots that share its allowance count as they are now, or as
// `pending` holds them.
LONG CheckGrowth(int root, std::size_t before, std::size_t after, const PendingRoots& pending = {}) {
  RegistryGrowth growth{RootHandle(root), before, after, 0};
  if (after > before && InRegistryPageWrites()) {
    for (std::size_t other = 0; other < kRoots.size(); ++other) {
      const int index = static_cast<int>(other);
      if (index == root || !SharePageAllowance(RootHandle(root), RootHandle(index))) continue;
      std::size_t bytes = 0;
      if (pending[other])
        bytes = pending[other]->size;  // what the import will write
      else if (LONG rc = MeasureRoot(index, bytes); rc != ERROR_SUCCESS)
        return rc;
      growth.others += bytes;
    }
  }
  std::string why;
  if (LONG rc = JudgeRegistryGrowth(growth, text::WideToUtf8(kRoots[root].name), why);
      rc != ERROR_SUCCESS)
    return Fail(rc, RootFile(root) + ": " + why);
  return ERROR_SUCCESS;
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

// Replaces a root's file with the cached content; readers see the old file or the new one,
// never a mix. When the file cannot be written the copy is dropped, to be read afresh.
LONG Save(int root, RootCache& cache) {
  // From here on the file holds what the store writes, whatever it held before.
  cache.canonical = true;
  cache.bytes = std::string();
  std::string bytes;
  bytes.reserve(cache.size);
  ForEachPiece(cache, [&](std::string_view piece) {
    bytes += piece;
    return true;
  });
  Result<> r = os::ReplaceFileContent(RootFile(root), bytes);
  if (r.ok()) {
    cache.present = true;
    return ERROR_SUCCESS;
  }
  cache = RootCache{};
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
// when `change` succeeds and altered something. A `change` that fails alters nothing.
LONG Modify(int root, const std::function<LONG(RootCache&, bool& changed)>& change) {
  if (LONG rc = CheckMayWrite(root); rc != ERROR_SUCCESS) return rc;
  StoreLock lock(RootFolder(root));
  if (lock.status() != ERROR_SUCCESS) return lock.status();
  // Holding the lock, no other writer is mid-replace: a temporary still there was left by one
  // that died.
  os::RemoveStaleTemporaries(RootFile(root));
  RootCache* cache = nullptr;
  if (LONG rc = Current(root, cache); rc != ERROR_SUCCESS) return rc;
  bool changed = false;
  if (LONG rc = change(*cache, changed); rc != ERROR_SUCCESS) return rc;
  return changed ? Save(root, *cache) : ERROR_SUCCESS;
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
  RootCache* cache = nullptr;
  if (LONG rc = Current(base->root, cache); rc != ERROR_SUCCESS) return rc;
  if (!path->empty() && !KeyExists(*cache, FullPath(base->root, *path)))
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
  LONG rc = Modify(base->root, [&](RootCache& cache, bool& changed) {
    if (KeyExists(cache, FullPath(base->root, *path))) return ERROR_SUCCESS;
    KeyPlan plan = PlanKey(cache, base->root, *path);
    if (LONG refused = CheckGrowth(base->root, cache.size, cache.size + plan.bytes);
        refused != ERROR_SUCCESS)
      return refused;
    AddKeys(cache, plan);
    created = changed = true;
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
  RootCache* cache = nullptr;
  if (LONG rc = Current(handle->root, cache); rc != ERROR_SUCCESS) return rc;
  std::wstring full = FullPath(handle->root, handle->path);
  if (!KeyExists(*cache, full))
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": key was removed");
  std::wstring name = valueName ? valueName : L"";
  const std::size_t owner = FindKey(*cache, full);
  const RegFileValue* found = nullptr;
  if (owner != cache->keys.size())
    for (const auto& v : cache->keys[owner].key.values)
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
  return Modify(handle->root, [&](RootCache& cache, bool& changed) {
    std::wstring full = FullPath(handle->root, handle->path);
    if (!handle->path.empty() && !KeyExists(cache, full))
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": key was removed");
    std::string line;
    AppendRegFileValue(line, value);
    KeyPlan plan = PlanKey(cache, handle->root, handle->path);
    if (plan.existing == SIZE_MAX) {
      // The key has no lines of its own yet: it gets them with the value.
      StoredKey& added = plan.added.back();
      added.text.pop_back();
      added.text += line + "\n";
      added.key.values.push_back(std::move(value));
      plan.bytes += line.size();
      if (LONG refused = CheckGrowth(handle->root, cache.size, cache.size + plan.bytes);
          refused != ERROR_SUCCESS)
        return refused;
      AddKeys(cache, plan);
      changed = true;
      return ERROR_SUCCESS;
    }
    // Only ancestors without lines of their own (a hand-edited file) are added here.
    const std::size_t before = cache.size;
    StoredKey& owner = cache.keys[plan.existing];
    auto& values = owner.key.values;
    auto same = std::find_if(values.begin(), values.end(), [&](const RegFileValue& v) {
      return RegNamesEqual(v.name, value.name);
    });
    if (same == values.end()) {
      if (LONG refused =
              CheckGrowth(handle->root, before, before + plan.bytes + line.size());
          refused != ERROR_SUCCESS)
        return refused;
      owner.text.pop_back();  // the blank line after the key's values
      owner.text += line + "\n";
      values.push_back(std::move(value));
      cache.size += line.size();
    } else {
      // A value of that name keeps its place and spelling: only its line changes.
      std::string was;
      AppendRegFileValue(was, *same);
      std::swap(same->type, value.type);
      std::swap(same->data, value.data);
      std::string now;
      AppendRegFileValue(now, *same);
      const std::size_t after = before - was.size() + now.size() + plan.bytes;
      if (LONG refused = CheckGrowth(handle->root, before, after); refused != ERROR_SUCCESS) {
        std::swap(same->type, value.type);
        std::swap(same->data, value.data);
        return refused;
      }
      if (!ReplaceLine(cache, owner, was, now)) Rewrite(cache, owner);
    }
    AddKeys(cache, plan);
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
  return Modify(handle->root, [&](RootCache& cache, bool& changed) {
    std::wstring full = FullPath(handle->root, handle->path);
    const std::size_t index = FindKey(cache, full);
    StoredKey* owner = index != cache.keys.size() ? &cache.keys[index] : nullptr;
    auto it = owner ? std::find_if(owner->key.values.begin(), owner->key.values.end(),
                                   [&](const RegFileValue& v) {
                                     return RegNamesEqual(v.name, name);
                                   })
                    : std::vector<RegFileValue>::iterator{};
    if (!owner || it == owner->key.values.end())
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no value \"" +
                                            text::WideToUtf8(name) + "\"");
    std::string line;
    AppendRegFileValue(line, *it);
    owner->key.values.erase(it);
    if (!ReplaceLine(cache, *owner, line, "")) Rewrite(cache, *owner);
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
  return Modify(base->root, [&](RootCache& cache, bool& changed) {
    std::wstring full = FullPath(base->root, *path);
    if (!KeyExists(cache, full))
      return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no such key");
    EraseTree(cache, full);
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
  // The import works on copies, so that one past a budget leaves every root as it was.
  std::array<RootCache, kRoots.size()> work;
  for (std::size_t root = 0; root < kRoots.size(); ++root) {
    if (!touched[root]) continue;
    RootCache* cache = nullptr;
    if (LONG rc = Current(static_cast<int>(root), cache); rc != ERROR_SUCCESS) return rc;
    work[root] = *cache;
  }
  for (std::size_t i = 0; i < import.keys.size(); ++i) {
    const auto& key = import.keys[i];
    auto [root, path] = targets[i];
    RootCache& cache = work[static_cast<std::size_t>(root)];
    if (key.remove) {
      EraseTree(cache, FullPath(root, path));
      continue;
    }
    KeyPlan plan = PlanKey(cache, root, path);
    StoredKey& owner = cache.keys[AddKeys(cache, plan)];
    if (key.values.empty()) continue;
    for (const auto& value : key.values) {
      if (!value.remove) {
        PutRegValue(owner.key, value);
        continue;
      }
      std::erase_if(owner.key.values,
                    [&](const RegFileValue& v) { return RegNamesEqual(v.name, value.name); });
    }
    Rewrite(cache, owner);
  }
  PendingRoots pending{};
  for (std::size_t root = 0; root < kRoots.size(); ++root)
    if (touched[root]) pending[root] = &work[root];
  for (std::size_t root = 0; root < kRoots.size(); ++root)
    if (touched[root])
      if (LONG rc = CheckGrowth(static_cast<int>(root), t_cache[root].size, work[root].size,
                                pending);
          rc != ERROR_SUCCESS)
        return rc;
  for (std::size_t root = 0; root < kRoots.size(); ++root) {
    if (!touched[root]) continue;
    if (LONG rc = Save(static_cast<int>(root), work[root]); rc != ERROR_SUCCESS) {
      t_cache[root] = RootCache{};
      return rc;
    }
    t_cache[root] = std::move(work[root]);
  }
  return ERROR_SUCCESS;
}

LONG RegExportTree(HKEY key, const wchar_t* subKey, RegFileDocument& out) {
  t_lastError.clear();
  out.keys.clear();
  auto base = Resolve(key);
  if (!base) return ERROR_INVALID_HANDLE;
  auto path = JoinPath(base->path, subKey);
  if (!path) return Fail(ERROR_FILE_NOT_FOUND, "malformed key name");
  RootCache* cache = nullptr;
  if (LONG rc = Current(base->root, cache); rc != ERROR_SUCCESS) return rc;
  std::wstring full = FullPath(base->root, *path);
  if (!path->empty() && !KeyExists(*cache, full))
    return Fail(ERROR_FILE_NOT_FOUND, text::WideToUtf8(full) + ": no such key");
  for (const auto& k : cache->keys)
    if (IsAtOrBelow(k.key.path, full)) out.keys.push_back(k.key);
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

LONG RegListKey(HKEY key, const wchar_t* subKey, RegFileDocument& out) {
  // The store has read the whole root anyway: what lies deeper is only left out.
  if (LONG rc = RegExportTree(key, subKey, out); rc != ERROR_SUCCESS) return rc;
  std::vector<RegFileKey> listed;
  listed.push_back(std::move(out.keys.front()));
  const std::wstring self = listed.front().path;
  // Direct sub-keys once each, including those that exist only as parents of deeper ones.
  for (std::size_t i = 1; i < out.keys.size(); ++i) {
    const std::wstring rest = out.keys[i].path.substr(self.size() + 1);
    RegFileKey child;
    child.path = self + L"\\" + rest.substr(0, rest.find(L'\\'));
    const bool seen = std::any_of(listed.begin() + 1, listed.end(), [&](const RegFileKey& k) {
      return RegNamesEqual(k.path, child.path);
    });
    if (!seen) listed.push_back(std::move(child));
  }
  out.keys = std::move(listed);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!Resolve(key)) return ERROR_INVALID_HANDLE;
  auto raw = reinterpret_cast<std::uintptr_t>(key);
  if (raw < 0x80000000u || raw > 0x800000FFu) delete key;
  return ERROR_SUCCESS;
}

}  // namespace lumen::win
