#pragma once
// The registry as the handlers see it: Win32-shaped calls over a store of plain text files.
//
// Layout: one file per root, named after the root ("HKEY_LOCAL_MACHINE.reg",
// "HKEY_CURRENT_USER.reg", "HKEY_CLASSES_ROOT.reg", "HKEY_USERS.reg"): the machine-wide root in
// MachineRegistryFolder(), which only an administrator may change (ERROR_ACCESS_DENIED for anyone
// else, as on Windows), the others under $XDG_CONFIG_HOME/lumen/ (else ~/.config/lumen/); each
// in the registry editor's export format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Zemba]
//   "FLStartPage"="https://example.com/StartPage.html"
//   "FLSupportAutoRestart"=dword:00000001
//
// REG_SZ is a quoted string, REG_DWORD "dword:" with eight hex digits, REG_BINARY "hex:" bytes,
// and every other type "hex(N):" with the value's bytes as Windows stores them (text as UTF-16LE,
// so REG_EXPAND_SZ is "hex(2):"). The files are UTF-8; a UTF-16LE file with a byte-order mark, as
// the registry editor writes, is read too.
//
// Each thread keeps the roots it has used parsed in memory, with the text of every key as the
// file holds it. Every call still reads the file (from the page cache) and compares its bytes
// with those its copy was made from, so a change by another process or thread is always seen;
// the file is parsed again only when it differs. A change is made under an exclusive lock on
// "registry.lock" in the file's folder (which also clears temporaries that a killed writer left
// behind): only the text of the keys it touches is written anew, then the whole file goes to a
// temporary file, is flushed to disk and renamed over the old one, so concurrent writers
// (several processes included) never lose each other's changes and a reader never sees half a
// file. A file that cannot be parsed is never rewritten: calls answer ERROR_BADDB and
// LastRegistryError() names the file and line.
//
// Each root's file may grow to kRegistryRootBudget bytes, as the store writes it. A change that
// would take it past that (setting a value, creating keys, an import) fails with
// ERROR_REGISTRY_QUOTA_LIMIT and changes nothing; a change that does not make the file bigger
// always succeeds, even in a root that is past its budget already. A page's changes (those made
// while a RegistryPageWriteScope lives) answer the same code earlier: when the user's roots
// (HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_USERS, whose files share one folder and lock)
// would hold more than RegistryPageAllowance() bytes together, or HKEY_LOCAL_MACHINE alone would,
// so that a page that fills its allowance leaves every root room for the user's own `reg` and
// the program's settings. A file that does not exist holds no bytes.
//
// Key and value names compare case-insensitively and keep the case they were created with.
// Text data crosses this interface as wchar_t units, as the W functions do, so byte counts are
// multiples of sizeof(wchar_t) here.
//
// On Windows all of the above is the system's registry: the calls are advapi32's, with the codes
// it answers (no call deletes a whole root, though); the store's files, lock and budget do not
// exist there, and LastRegistryError() names the key or the import's line and the system's
// words for the failure. Nor does a page's allowance: the system's registry keeps its own limits,
// and its roots (a user's hive of many mebibytes, HKEY_CLASSES_ROOT a view over the machine's
// classes, HKEY_USERS every loaded profile) have no size that an allowance of this store's
// scale could be measured against.
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumen::win {

using LONG = std::int32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using REGSAM = std::uint32_t;

struct RegKeyObject;
using HKEY = RegKeyObject*;

// The predefined roots, by their Windows values.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003u});

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_LOCK_VIOLATION = 33;  // the store stayed locked by another writer
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_REGISTRY_QUOTA_LIMIT = 613;  // a root would outgrow its budget
inline constexpr LONG ERROR_BADDB = 1009;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// ERROR_FILE_NOT_FOUND when the key does not exist. The handle names the key; it holds no data,
// so a value changed by someone else after the open is seen by the next query.
LONG RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM desired, HKEY* result);
// Creates the key and its missing parents; `disposition` may be null.
LONG RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, wchar_t* className,
                     DWORD options, REGSAM desired, void* security, HKEY* result,
                     DWORD* disposition);
// With `data` null, reports type and size only. With a buffer smaller than the value,
// ERROR_MORE_DATA and the size needed. `valueName` null or empty names the default value.
LONG RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* cbData);
LONG RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type,
                    const BYTE* data, DWORD cbData);
LONG RegDeleteValueW(HKEY key, const wchar_t* valueName);
// Deletes the sub-key, everything below it and its values.
LONG RegDeleteTreeW(HKEY key, const wchar_t* subKey);
LONG RegCloseKey(HKEY key);

struct RegFileDocument;
// Applies a file in the export format (keys, values and the removal marks "[-key]" and
// "name"=-) under one lock: every line is checked first, so a bad one changes nothing. (On
// Windows the lines are checked, and so is the access each change needs, before the system
// applies them one by one.)
LONG RegImportDocument(const RegFileDocument& import, const std::string& fileName);
// The key and everything below it, as the file holds them now.
LONG RegExportTree(HKEY key, const wchar_t* subKey, RegFileDocument& out);
// The key with its values, then each of its direct sub-keys by name alone (no values), as
// `reg query` shows a key: unlike an export, nothing further down needs to be read.
LONG RegListKey(HKEY key, const wchar_t* subKey, RegFileDocument& out);

// The explanation of this thread's last failure (file, line, what was wrong), or empty.
std::string LastRegistryError();

// How many bytes each root's file may hold.
inline constexpr std::size_t kRegistryRootBudget = 4 * 1024 * 1024;
// A page may fill this share of one root's budget, counted over the roots that share its
// allowance together: a quarter (1 MiB), far more than any page's settings need, which leaves
// each of those roots three quarters of its budget (3 MiB) that only the user and the program
// can fill.
inline constexpr std::size_t kRegistryPageShare = 4;
// Gives every root of this process another budget, and so pages another allowance (so that tests
// need not write megabytes); answers the budget before. On Windows it is only remembered.
std::size_t SetRegistryRootBudgetForTesting(std::size_t bytes);
// What a page's changes may fill now: the root budget divided by kRegistryPageShare.
std::size_t RegistryPageAllowance();

// While one lives, the changes this thread makes are a page's and held to its allowance. The
// route by which a page writes values holds one for each request.
class RegistryPageWriteScope {
 public:
  RegistryPageWriteScope();
  ~RegistryPageWriteScope();
  RegistryPageWriteScope(const RegistryPageWriteScope&) = delete;
  RegistryPageWriteScope& operator=(const RegistryPageWriteScope&) = delete;
};

// The folder that holds the user's store files, as the calls above resolve it right now; empty
// on Windows, where there is none.
std::string RegistryStoreFolder();
// The folder that holds HKEY_LOCAL_MACHINE: "/etc/lumen", which only root can write, unless
// LUMEN_MACHINE_REGISTRY names another absolute folder (tests, a private installation). Empty
// on Windows.
std::string MachineRegistryFolder();

}  // namespace lumen::win
