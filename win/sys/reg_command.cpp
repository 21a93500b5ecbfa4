/*
 * Runs the `reg` subcommand. RunRegCommand uppercases the operation word and lets SplitArguments
 * separate Windows-style switches from positional words. ParseKey turns the KEY word into a root
 * handle and a path. The work then goes to Query, Add, Delete, Import or Export, which use the
 * registry calls and the reg_file parser and writer. Every failure goes through Error, often by
 * way of RegistryError, so a message lands on standard error and the exit status is 1.
 */
#include "win/sys/reg_command.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/os/atomic_file.h"
#include "common/text/utf.h"
#include "win/sys/reg_file.h"
#include "win/sys/registry_store.h"
#include "win/sys/win_error.h"

namespace lumen::win {
namespace {

// Printed on standard output for a help request, on standard error when no words are given, and
// after every syntax error.
constexpr const char* kUsage =
    "Usage: lumenwin reg query  KEY [VALUE]\n"
    "       lumenwin reg add    KEY VALUE TYPE DATA\n"
    "       lumenwin reg delete KEY [VALUE]\n"
    "       lumenwin reg import FILE.reg\n"
    "       lumenwin reg export KEY FILE.reg\n"
    "\n"
    "KEY is written as on Windows, e.g. 'HKLM\\SOFTWARE\\Zemba' (quote it for the shell);\n"
    "HKLM, HKCU, HKCR and HKU abbreviate the root names. TYPE is REG_SZ, REG_EXPAND_SZ,\n"
    "REG_DWORD (decimal or 0x hex) or REG_BINARY (hex digits). The switches /v NAME, /ve,\n"
#ifdef _WIN32
    "/t TYPE, /d DATA and /f are accepted as on Windows. The values are the system's registry;\n"
    "HKLM is an administrator's to change.\n";
#else
    "/t TYPE, /d DATA and /f are accepted as on Windows. The values live in one file per\n"
    "root: HKLM in /etc/lumen/ (or $LUMEN_MACHINE_REGISTRY), which only root may change,\n"
    "the others under $XDG_CONFIG_HOME/lumen/.\n";
#endif

// A file named on the command line, which arrives as UTF-8: on Windows the narrow file calls
// would read it in the ANSI code page, so the name goes to the system as UTF-16 there.
std::filesystem::path CommandLinePath(const std::string& name) {
#ifdef _WIN32
  return std::filesystem::path(text::Utf8ToWide(name));
#else
  return std::filesystem::path(name);
#endif
}

// A parsed KEY argument. rootName is always the long name, for example "HKEY_CURRENT_USER" even
// when "HKCU" was typed. path is empty when only a root was given.
struct KeyName {
  HKEY root;
  std::wstring rootName;
  std::wstring path;  // below the root
};

// Each byte goes through unsigned char because std::toupper is undefined for negative values other
// than EOF.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Splits at the first backslash and compares the part before it with the root names in any case,
// so "hkcu\Software\X" gives HKEY_CURRENT_USER with path "Software\X". "HKLM" and "HKLM\" both
// give an empty path, and an unknown root answers nullopt.
std::optional<KeyName> ParseKey(const std::string& text) {
  std::wstring key = text::Utf8ToWide(text);
  std::size_t sep = key.find(L'\\');
  std::string head = Upper(text::WideToUtf8(key.substr(0, sep)));
  struct Root {
    const char* shortName;
    const char* longName;
    HKEY handle;
  };
  const Root roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                        {"HKU", "HKEY_USERS", HKEY_USERS}};
  for (const auto& root : roots) {
    if (head == root.shortName || head == root.longName) {
      std::wstring path = sep == std::wstring::npos ? L"" : key.substr(sep + 1);
      return KeyName{root.handle, text::Utf8ToWide(root.longName), path};
    }
  }
  return std::nullopt;
}

int Error(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

// Reads the detail text before choosing a message. The known codes get the wording of the Windows
// tool; any other code shows the detail, or "registry error " and the number when there is no
// detail.
int RegistryError(LONG rc) {
  std::string detail = LastRegistryError();
  switch (rc) {
    case ERROR_FILE_NOT_FOUND:
      return Error("The system was unable to find the specified registry key or value.");
    case ERROR_ACCESS_DENIED:
      return Error("Access is denied." + (detail.empty() ? "" : " (" + detail + ")"));
    case ERROR_BADDB:
      return Error("The registry file is corrupt and was left untouched: " + detail);
    case ERROR_REGISTRY_QUOTA_LIMIT:
      return Error(std::string(kErrorRegistryQuotaLimitText) + " (" + detail + ")");
    default:
      return Error(detail.empty() ? "registry error " + std::to_string(rc) : detail);
  }
}

// A number not listed is shown with its value, so type 8 reads "REG_UNKNOWN(8)".
std::string TypeName(std::uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_UNKNOWN(" + std::to_string(type) + ")";
  }
}

// Text types stop at their first zero unit. A REG_DWORD of exactly four bytes is read
// little-endian, so 2A 00 00 00 shows as "0x2a". Any other type, a DWORD of another length
// included, shows as upper-case hex pairs with no separators.
std::string ShowData(const RegFileValue& value) {
  char buffer[32];
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ)
    return text::WideToUtf8(RegBytesToText(value.data));
  if (value.type == REG_DWORD && value.data.size() == 4) {
    // The top byte is widened before shifting so 0xFF << 24 does not overflow a signed int.
    std::uint32_t n = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                      (static_cast<std::uint32_t>(value.data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "0x%x", n);
    return buffer;
  }
  if (value.type == REG_MULTI_SZ) {
    // Strings end at a NUL unit and the list at an empty string; as on Windows, a last string
    // without its terminator, or a list without the final empty one, is still read whole.
    std::string out;
    const std::vector<std::uint8_t>& d = value.data;
    std::size_t start = 0;
    auto add = [&](std::size_t end) {
      if (!out.empty()) out += "\\0";
      out += text::WideToUtf8(RegBytesToText(std::vector<std::uint8_t>(d.begin() + start, d.begin() + end)));
    };
    // Steps over whole UTF-16 units. With units 'a',0,'b',0,0, the zero at byte 2 adds "a" and the
    // one at byte 6 adds "b". The one at byte 8 sits at start, so the answer is "a\0b".
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
      if (d[i] != 0 || d[i + 1] != 0) continue;
      if (i == start) return out;
      add(i);
      start = i + 2;
    }
    // Takes an unterminated last string when at least one whole unit remains, dropping an odd last
    // byte.
    if (start + 1 < d.size()) add(d.size() - d.size() % 2);
    return out;
  }
  std::string out;
  for (auto b : value.data) {
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    out += buffer;
  }
  return out;
}

void PrintValue(const RegFileValue& value) {
  std::cout << "    " << (value.name.empty() ? "(Default)" : text::WideToUtf8(value.name))
            << "    " << TypeName(value.type) << "    " << ShowData(value) << "\n";
}

// optional tells a switch that was not given from one given as empty; /ve sets valueName to "".
struct Arguments {
  std::vector<std::string> positional;
  std::optional<std::string> valueName, type, data;
};

// Switch words match in any case and take the next word as their argument, whatever it looks like.
// A repeated switch keeps its last argument, and a switch with nothing after it answers nullopt.
// Positional words keep their spelling.
std::optional<Arguments> SplitArguments(const std::vector<std::string>& args, std::size_t from) {
  Arguments out;
  for (std::size_t i = from; i < args.size(); ++i) {
    std::string a = Upper(args[i]);
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "/V") {
      if (!(out.valueName = next())) return std::nullopt;
    } else if (a == "/VE") {
      out.valueName = "";
    } else if (a == "/T") {
      if (!(out.type = next())) return std::nullopt;
    } else if (a == "/D") {
      if (!(out.data = next())) return std::nullopt;
    } else if (a == "/F") {
      // Never asks for confirmation anyway.
    } else {
      out.positional.push_back(args[i]);
    }
  }
  return out;
}

// Relies on a successful RegListKey putting the key itself first in tree.keys, with its subkeys
// after it. With a name, only that value is printed, matched case-insensitively; the empty name
// asks for the default value. Otherwise all values print, then each subkey's path.
int Query(const KeyName& key, const std::optional<std::string>& valueName) {
  RegFileDocument tree;
  if (LONG rc = RegListKey(key.root, key.path.c_str(), tree); rc != ERROR_SUCCESS)
    return RegistryError(rc);
  const RegFileKey& self = tree.keys.front();
  std::cout << "\n" << text::WideToUtf8(self.path) << "\n";
  if (valueName) {
    std::wstring wanted = text::Utf8ToWide(*valueName);
    for (const auto& value : self.values) {
      if (RegNamesEqual(value.name, wanted)) {
        PrintValue(value);
        std::cout << "\n";
        return 0;
      }
    }
    return Error("The system was unable to find the specified registry key or value.");
  }
  for (const auto& value : self.values) PrintValue(value);
  std::cout << "\n";
  for (std::size_t i = 1; i < tree.keys.size(); ++i)
    std::cout << text::WideToUtf8(tree.keys[i].path) << "\n";
  return 0;
}

// Builds the bytes before touching the registry, so invalid data changes nothing. The type word
// matches in any case. RegCreateKeyExW opens the key, creating it when missing.
int Add(const KeyName& key, const std::string& name, const std::string& typeText,
        const std::string& dataText) {
  std::string type = Upper(typeText);
  std::vector<BYTE> bytes;
  DWORD regType = 0;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    regType = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    std::wstring wide = text::Utf8ToWide(dataText);
    const auto* p = reinterpret_cast<const BYTE*>(wide.c_str());
    // The wide string's bytes together with its terminating zero.
    bytes.assign(p, p + (wide.size() + 1) * sizeof(wchar_t));
  } else if (type == "REG_DWORD") {
    regType = REG_DWORD;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hex and leading-zero octal. The checks reject empty text, trailing
    // characters, a range error, values past 32 bits ("4294967296") and a leading '-', which
    // strtoull would accept and negate.
    unsigned long long n = std::strtoull(dataText.c_str(), &end, 0);
    if (dataText.empty() || *end || errno || n > 0xFFFFFFFFull || dataText[0] == '-')
      return Error("Invalid REG_DWORD data \"" + dataText + "\" (decimal or 0x hex, 32 bits).");
    auto v = static_cast<std::uint32_t>(n);
    const auto* p = reinterpret_cast<const BYTE*>(&v);
    bytes.assign(p, p + 4);
  } else if (type == "REG_BINARY") {
    regType = REG_BINARY;
    // Two digits per byte in either case, so "0aFF" gives 0A FF, and empty data gives an empty
    // value.
    if (dataText.size() % 2) return Error("REG_BINARY data needs an even number of hex digits.");
    for (std::size_t i = 0; i < dataText.size(); i += 2) {
      auto digit = [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16)
                                                            : -1;
      };
      int hi = digit(dataText[i]), lo = digit(dataText[i + 1]);
      if (hi < 0 || lo < 0) return Error("REG_BINARY data must be hex digits.");
      bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
    }
  } else {
    return Error("Unsupported type \"" + typeText +
                 "\" (REG_SZ, REG_EXPAND_SZ, REG_DWORD or REG_BINARY).");
  }
  HKEY opened = nullptr;
  LONG rc = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &opened, nullptr);
  if (rc != ERROR_SUCCESS) return RegistryError(rc);
  std::wstring wideName = text::Utf8ToWide(name);
  rc = RegSetValueExW(opened, wideName.c_str(), 0, regType, bytes.data(),
                      static_cast<DWORD>(bytes.size()));
  // Closed before the result is checked, so a failed write does not keep the handle open.
  RegCloseKey(opened);
  if (rc != ERROR_SUCCESS) return RegistryError(rc);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// With a name, only that value goes; an empty name from /ve is the default value. Without a name,
// the key and everything below it are deleted.
int Delete(const KeyName& key, const std::optional<std::string>& name) {
  LONG rc;
  if (name) {
    HKEY opened = nullptr;
    rc = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_SET_VALUE, &opened);
    if (rc != ERROR_SUCCESS) return RegistryError(rc);
    std::wstring wideName = text::Utf8ToWide(*name);
    rc = RegDeleteValueW(opened, wideName.c_str());
    RegCloseKey(opened);
  } else {
    if (key.path.empty()) return Error("A whole root cannot be deleted.");
    rc = RegDeleteTreeW(key.root, key.path.c_str());
  }
  if (rc != ERROR_SUCCESS) return RegistryError(rc);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Reads the whole file in binary mode so byte-order marks and UTF-16 bytes reach ParseRegFile
// untouched. The whole file is parsed before anything is applied, so a syntax error changes no
// value.
int Import(const std::string& file) {
  const std::filesystem::path path = CommandLinePath(file);
  // A folder opens as a file on some systems and reads as nothing; say what it is instead.
  std::error_code folderError;
  // The error_code form does not throw; a path that cannot be examined goes on to the open below,
  // which reports it.
  if (std::filesystem::is_directory(path, folderError))
    return Error("Cannot open \"" + file + "\": it is a folder, not a file.");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    return Error("Cannot open \"" + file + "\": " +
                 (error != 0 ? std::string(std::strerror(error)) : std::string("the system gives no reason")) +
                 ".");
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RegFileDocument document;
  std::string problem;
  if (!ParseRegFile(bytes, file, document, problem)) return Error(problem);
  if (LONG rc = RegImportDocument(document, file); rc != ERROR_SUCCESS) return RegistryError(rc);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// The tree is collected before the file is written, so a failed read of the key leaves any
// existing file as it was.
int Export(const KeyName& key, const std::string& file) {
  RegFileDocument tree;
  if (LONG rc = RegExportTree(key.root, key.path.c_str(), tree); rc != ERROR_SUCCESS)
    return RegistryError(rc);
  // Written whole or not at all: a failed export leaves no half file in place of an old one.
  if (auto written = os::ReplaceFileContent(file, WriteRegFile(tree)); !written.ok())
    return Error(written.message());
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

// Switches are split out before the operation is known, so import accepts and ignores them.
int RunRegCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "/?") {
    (args.empty() ? std::cerr : std::cout) << kUsage;
    return args.empty() ? 1 : 0;
  }
  std::string op = Upper(args[0]);
  auto parsed = SplitArguments(args, 1);
  if (!parsed) return Error("A switch is missing its argument.\n" + std::string(kUsage));
  auto& pos = parsed->positional;
  auto usage = [&]() { return Error("Invalid syntax.\n" + std::string(kUsage)); };
  if (op == "IMPORT") {
    if (pos.size() != 1) return usage();
    return Import(pos[0]);
  }
  if (pos.empty()) return usage();
  auto key = ParseKey(pos[0]);
  if (!key) return Error("Invalid key name \"" + pos[0] + "\" (HKLM, HKCU, HKCR or HKU first).");
  if (op == "QUERY") {
    // A value named both positionally and with /v or /ve is a syntax error.
    if (pos.size() > 2 || (pos.size() == 2 && parsed->valueName)) return usage();
    auto name = pos.size() == 2 ? std::optional<std::string>(pos[1]) : parsed->valueName;
    return Query(*key, name);
  }
  if (op == "ADD") {
    // Positional: KEY VALUE TYPE DATA; or KEY with /v /t /d (type defaults to REG_SZ).
    std::optional<std::string> name = parsed->valueName, type = parsed->type, data = parsed->data;
    // Positional words after KEY fill name, type and data in that order, skipping any a switch
    // already gave. For example, "add HKCU\X /t REG_DWORD Count 5" takes name "Count" and data
    // "5". Leftover words or a missing name are a syntax error, and missing data becomes empty
    // text.
    std::size_t i = 1;
    if (!name && i < pos.size()) name = pos[i++];
    if (!type && i < pos.size()) type = pos[i++];
    if (!data && i < pos.size()) data = pos[i++];
    if (i != pos.size() || !name) return usage();
    if (!type) type = "REG_SZ";
    return Add(*key, *name, *type, data.value_or(""));
  }
  if (op == "DELETE") {
    if (pos.size() > 2 || (pos.size() == 2 && parsed->valueName)) return usage();
    auto name = pos.size() == 2 ? std::optional<std::string>(pos[1]) : parsed->valueName;
    return Delete(*key, name);
  }
  if (op == "EXPORT") {
    if (pos.size() != 2) return usage();
    return Export(*key, pos[1]);
  }
  return Error("Unknown operation \"" + args[0] + "\".\n" + std::string(kUsage));
}

}  // namespace lumen::win
