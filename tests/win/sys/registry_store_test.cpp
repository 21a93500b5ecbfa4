// The registry store: on Linux against real files in a temporary XDG_CONFIG_HOME, with real
// processes writing at the same time; on Windows against the system's registry, in a key of
// this process's own under HKEY_CURRENT_USER that is removed at the end.
#include "win/sys/registry_store.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/answer_text.h"
#include "win/sys/reg_command.h"
#include "win/sys/reg_file.h"

namespace fs = std::filesystem;
using lumen::win::testing_support::ReadFile;
using namespace lumen::win;

namespace {

void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A path as `reg` takes it on its command line: UTF-8.
std::string Utf8(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    scratch_ = fs::temp_directory_path() / ("lumen-reg-" + std::to_string(ProcessId()));
    fs::create_directories(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, Base().c_str());  // what a killed run left behind
#else
    char pattern[] = "/tmp/lumen-reg-XXXXXX";
    root_ = mkdtemp(pattern);
    scratch_ = root_;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    setenv("LUMEN_MACHINE_REGISTRY", (root_ / "lumen").c_str(), 1);
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Base().c_str()), ERROR_SUCCESS);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Base().c_str(), 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    fs::remove_all(scratch_);
#else
    SetRegistryRootBudgetForTesting(kRegistryRootBudget);
    fs::remove_all(root_);
#endif
  }
#ifndef _WIN32
  fs::path File(const char* rootName) const {
    return root_ / "lumen" / (std::string(rootName) + ".reg");
  }
#endif

  // The tests that run on both platforms keep their keys below this one in HKEY_CURRENT_USER.
  static std::wstring Base() { return L"Software\\LumenTest-" + std::to_wstring(ProcessId()); }
  static std::wstring Key(const std::wstring& below) { return Base() + L"\\" + below; }
  // The same key as `reg` and a registry file name it.
  static std::string Command(const std::string& below) {
    return "HKCU\\Software\\LumenTest-" + std::to_string(ProcessId()) + "\\" + below;
  }
  static std::string Full(const std::string& below) {
    return "HKEY_CURRENT_USER\\Software\\LumenTest-" + std::to_string(ProcessId()) +
           (below.empty() ? "" : "\\" + below);
  }

  static LONG SetString(HKEY root, const wchar_t* sub, const wchar_t* name, const std::wstring& v,
                        DWORD type = REG_SZ) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
  }
  // Creates `sub` (and the keys above it) and closes it again.
  static LONG CreateKey(HKEY root, const wchar_t* sub) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc;
  }
  static LONG SetDword(HKEY root, const wchar_t* sub, const wchar_t* name, DWORD v) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    RegCloseKey(key);
    return rc;
  }
  // Size first, then data, as the handlers do.
  static LONG Query(HKEY root, const wchar_t* sub, const wchar_t* name, DWORD& type,
                    std::vector<BYTE>& data) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(root, sub, 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD size = 0;
    rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      data.assign(size, 0);
      rc = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    }
    RegCloseKey(key);
    return rc;
  }
  static std::wstring QueryString(HKEY root, const wchar_t* sub, const wchar_t* name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (Query(root, sub, name, type, data) != ERROR_SUCCESS) return L"<failed>";
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()),
                        data.size() / sizeof(wchar_t) - 1);
  }
  static std::wstring QueryString(HKEY root, const std::wstring& sub, const wchar_t* name) {
    return QueryString(root, sub.c_str(), name);
  }

  fs::path root_;     // Linux: the store's temporary home
  fs::path scratch_;  // where a test writes its registry files
};

TEST_F(RegistryStore, AnswersWindowsErrorCodes) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), 0, KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND);
  // The explanation names the key, whole.
  EXPECT_NE(LastRegistryError().find(Full("Zemba")), std::string::npos) << LastRegistryError();
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"A").c_str(), L"v", L"hello"), ERROR_SUCCESS);
  EXPECT_EQ(LastRegistryError(), "");
  // A parent that exists only because of its child opens too.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Base().c_str(), 0, KEY_QUERY_VALUE, &key), 0);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"A").c_str(), 0, KEY_QUERY_VALUE, &key), 0);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"missing", nullptr, &type, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_NE(LastRegistryError().find(Full("A")), std::string::npos) << LastRegistryError();
  EXPECT_NE(LastRegistryError().find("\"missing\""), std::string::npos) << LastRegistryError();
  EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6 * sizeof(wchar_t));
  std::vector<BYTE> small(4);
  DWORD smallSize = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, &type, small.data(), &smallSize),
            ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, size);
  // Opened for querying only: writing is refused.
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, L"w", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"A").c_str(), 0, KEY_WRITE, &key), 0);
  EXPECT_EQ(RegDeleteValueW(key, L"v"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"v"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key(L"A").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"A").c_str(), 0, KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND);
  // Neither platform lets a whole root be deleted through the store.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"A"), L"v"), L"<failed>");
#ifndef _WIN32
  // The store's files hold each name on one line: names that would break a line are refused
  // rather than written. (The system's registry takes them as they are.)
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\a\nb", L"v", L"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\\\b", L"v", L"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software", L"v\nw", L"x"), ERROR_INVALID_PARAMETER);
  // The bounds of both rules: the last control character and the first character that is none;
  // a carriage return as well as a line feed in a value name, and a tab, which the line holds.
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\a\x1f" L"b", L"v", L"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\a\x20" L"b", L"v", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software", L"v\rw", L"x"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software", L"v\tw", L"x"), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, L"Software", L"v\tw"), L"x");
#endif
}

// A buffer one byte smaller than the value is refused with the size the value needs, and one of
// exactly that size takes it; text counts its terminator, in wchar_t units.
TEST_F(RegistryStore, AQueryTooSmallForTheValueAnswersTheSizeItNeeds) {
  const std::wstring text = L"h\u00e9llo \U0001F600";
  const std::wstring multi(L"a\0bc\0\0", 6);
  const BYTE bytes[] = {0x00, 0xff, 0x10, 0x7f, 0x80};
  const DWORD number = 0x01020304;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key(L"Sizes").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {L"text", REG_SZ,
       {reinterpret_cast<const BYTE*>(text.c_str()),
        reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1)}},
      {L"empty text", REG_SZ, std::vector<BYTE>(sizeof(wchar_t), 0)},
      {L"multi", REG_MULTI_SZ,
       {reinterpret_cast<const BYTE*>(multi.data()),
        reinterpret_cast<const BYTE*>(multi.data() + multi.size())}},
      {L"binary", REG_BINARY, {bytes, bytes + sizeof bytes}},
      {L"dword", REG_DWORD,
       {reinterpret_cast<const BYTE*>(&number), reinterpret_cast<const BYTE*>(&number) + 4}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(),
                             static_cast<DWORD>(c.data.size())),
              ERROR_SUCCESS)
        << c.name;
    const DWORD needed = static_cast<DWORD>(c.data.size());
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(size, needed) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    std::vector<BYTE> buffer(needed + 1, 0xAA);
    size = needed - 1;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA)
        << c.name;
    EXPECT_EQ(size, needed) << c.name;
    size = needed;
    EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS)
        << c.name;
    EXPECT_EQ(size, needed) << c.name;
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + needed), c.data) << c.name;
  }
  // An empty value fits in no room at all.
  ASSERT_EQ(RegSetValueExW(key, L"nothing", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  BYTE spare = 0;
  DWORD size = 0, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"nothing", nullptr, &type, &spare, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  RegCloseKey(key);
}

// Every type of value `reg export` writes comes back from `reg import` into an empty key as
// the same values, also from a file as the registry editor writes it (UTF-16LE with its
// byte-order mark, CRLF line ends) and by a name that is not ASCII.
TEST_F(RegistryStore, ExportsEveryTypeOfValueAndImportsItBack) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  auto set = [&](const wchar_t* name, DWORD type, const void* data, std::size_t size) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(size));
  };
  auto setText = [&](const wchar_t* name, DWORD type, const std::wstring& text) {
    return set(name, type, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  };
  const BYTE bin[] = {0x00, 0xff, 0x10};
  const DWORD dword = 0xfffffffe;
  const std::uint64_t qword = 0x0102030405060708u;
  const std::wstring multi(L"a\0b\0", 5);
  // In the order of their names, which is the order every platform lists them in then.
  ASSERT_EQ(setText(L"", REG_SZ, L"d\u00e9faut"), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Bin", REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Dword", REG_DWORD, &dword, 4), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Empty", REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(setText(L"Exp", REG_EXPAND_SZ, L"%TEMP%"), ERROR_SUCCESS);
  ASSERT_EQ(setText(L"Lines", REG_SZ, L"a\r\nb\U0001F600"), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Multi", REG_MULTI_SZ, multi.data(), multi.size() * sizeof(wchar_t)), ERROR_SUCCESS);
  ASSERT_EQ(set(L"None", REG_NONE, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Qword", REG_QWORD, &qword, 8), ERROR_SUCCESS);
  ASSERT_EQ(setText(L"Text", REG_SZ, L"caf\u00e9 \"q\" \\ \U0001F600"), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"Zemba\\Sub").c_str(), L"v", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Key(L"Zemba\\Sub\\Deeper").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);

  const fs::path exported = scratch_ / "export.reg";
  ASSERT_EQ(RunRegCommand({"export", Command("Zemba"), Utf8(exported)}), 0);
  const std::string expected =
      "Windows Registry Editor Version 5.00\n\n"
      "[" + Full("Zemba") + "]\n"
      "@=\"d\xc3\xa9" "faut\"\n"
      "\"Bin\"=hex:00,ff,10\n"
      "\"Dword\"=dword:fffffffe\n"
      "\"Empty\"=hex:\n"
      "\"Exp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n"
      "\"Lines\"=hex(1):61,00,0d,00,0a,00,62,00,3d,d8,00,de,00,00\n"
      "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
      "\"None\"=hex(0):\n"
      "\"Qword\"=hex(b):08,07,06,05,04,03,02,01\n"
      "\"Text\"=\"caf\xc3\xa9 \\\"q\\\" \\\\ \xf0\x9f\x98\x80\"\n"
      "\n"
      "[" + Full("Zemba\\Sub") + "]\n"
      "\"v\"=dword:00000001\n"
      "\n"
      "[" + Full("Zemba\\Sub\\Deeper") + "]\n"
      "\n";
  EXPECT_EQ(ReadFile(exported), expected);

  // The same file as the registry editor writes it, by a name that is not ASCII.
  std::wstring editor;
  for (wchar_t c : lumen::text::Utf8ToWide(expected)) {
    if (c == L'\n') editor += L'\r';
    editor += c;
  }
  std::vector<std::uint8_t> units = TextToRegBytes(editor);
  units.resize(units.size() - 2);  // a file holds no terminator
  const fs::path imported = scratch_ / fs::path(u8"r\u00e9gl\u00e9.reg");
  WriteFile(imported, "\xFF\xFE" + std::string(units.begin(), units.end()));
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key(L"Zemba").c_str()), ERROR_SUCCESS);
  ASSERT_EQ(RunRegCommand({"import", Utf8(imported)}), 0);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Text"), L"caf\u00e9 \"q\" \\ \U0001F600");
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Lines"), L"a\r\nb\U0001F600");
  const fs::path again = scratch_ / "again.reg";
  ASSERT_EQ(RunRegCommand({"export", Command("Zemba"), Utf8(again)}), 0);
  EXPECT_EQ(ReadFile(again), expected);
}

// Every line is checked before anything changes: whichever rule the last key of a file breaks,
// the values set, the key created and the key removed by the lines before it stay as they were.
TEST_F(RegistryStore, AnImportWithABadLineChangesNothing) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), L"Keep", L"me"), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"Zemba\\Old").c_str(), L"v", 1), 0);
#ifndef _WIN32
  const std::string before = ReadFile(File("HKEY_CURRENT_USER"));
#endif
  using namespace std::string_literals;
  const std::string good = "Windows Registry Editor Version 5.00\n\n"
                           "[" + Full("Zemba") + "]\n\"Keep\"=\"changed\"\n\n"
                           "[" + Full("New") + "]\n\"x\"=\"y\"\n\n"
                           "[-" + Full("Zemba\\Old") + "]\n\n";
  std::string deep = Full("");
  for (int level = 3; level <= 513; ++level) deep += "\\a";  // Software\LumenTest-N: 2 levels
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"[HKEY_CURRENT_CONFIG\\Software]\n\"x\"=\"y\"\n", "bad.reg:11: unknown root"},
      // Cut at the zero, the removal would take the whole tree and the value would land in a
      // key the file does not name.
      {"[-" + Full("Zemba") + "\0junk]\n"s, "bad.reg:11: malformed key name"},
      {"[" + Full("Zemba") + "\0x]\n\"Keep\"=\"changed\"\n"s, "bad.reg:11: malformed key name"},
      {"[" + Full(std::string(256, 'a')) + "]\n", "bad.reg:11: malformed key name"},
      {"[" + deep + "]\n\"V\"=dword:1\n", "bad.reg:11: malformed key name"},
      {"[" + Full("Zemba\\\\b") + "]\n", "bad.reg:11: malformed key name"},
      {"[" + Full("Zemba\\a\x1f" "b") + "]\n", "bad.reg:11: malformed key name"},
  };
  const fs::path file = scratch_ / "bad.reg";
  for (const auto& c : cases) {
    WriteFile(file, good + c.line);
    EXPECT_EQ(RunRegCommand({"import", Utf8(file)}), 1) << c.error;
    EXPECT_NE(LastRegistryError().find(c.error), std::string::npos) << LastRegistryError();
    EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Keep"), L"me") << c.error;
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"New").c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND)
        << c.error;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"Zemba\\Old").c_str(), 0, KEY_READ, &key), 0)
        << c.error;
    RegCloseKey(key);
#ifndef _WIN32
    EXPECT_EQ(ReadFile(File("HKEY_CURRENT_USER")), before) << c.error;
#endif
  }
  // Just inside the rules: a level of 255 characters, and a space, the first character that is
  // no control character.
  WriteFile(file, good + "[" + Full(std::string(255, 'a') + "\\a b") + "]\n\"V\"=dword:1\n");
  ASSERT_EQ(RunRegCommand({"import", Utf8(file)}), 0) << LastRegistryError();
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Keep"), L"changed");
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"New"), L"x"), L"y");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"Zemba\\Old").c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(HKEY_CURRENT_USER, Key(std::wstring(255, L'a') + L"\\a b").c_str(), L"V", type, data), 0);
}

// Removal marks take what they name, a value or a whole tree, and nothing that only shares the
// beginning of its name; naming what is not there is no error and creates nothing.
TEST_F(RegistryStore, AnImportRemovesWhatItsMarksNameAndNothingMore) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), L"Old", L"x"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), L"Keep", L"y"), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"Zemba\\Stale\\Deep").c_str(), L"v", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"Zemba\\Stale2").c_str(), L"v", 2), 0);
  const fs::path file = scratch_ / "removal.reg";
  WriteFile(file, "Windows Registry Editor Version 5.00\n\n"
                  "[" + Full("Zemba") + "]\n\"Old\"=-\n\"Never\"=-\n\n"
                  "[-" + Full("Zemba\\Stale") + "]\n\n"
                  "[-" + Full("Nowhere\\Below") + "]\n\n"
                  "[" + Full("Fresh") + "]\n\"Never\"=-\n");
  ASSERT_EQ(RunRegCommand({"import", Utf8(file)}), 0) << LastRegistryError();
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Old"), L"<failed>");
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"Keep"), L"y");
  HKEY key = nullptr;
  for (const wchar_t* gone : {L"Zemba\\Stale", L"Zemba\\Stale\\Deep", L"Nowhere"})
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(gone).c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND)
        << gone;
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(HKEY_CURRENT_USER, Key(L"Zemba\\Stale2").c_str(), L"v", type, data), 0);
  // A key line makes its key, even when all it does there is remove.
  RegFileDocument fresh;
  ASSERT_EQ(RegExportTree(HKEY_CURRENT_USER, Key(L"Fresh").c_str(), fresh), ERROR_SUCCESS);
  ASSERT_EQ(fresh.keys.size(), 1u);
  EXPECT_TRUE(fresh.keys[0].values.empty());
}

TEST_F(RegistryStore, RegCommandAddsQueriesAndDeletes) {
  const std::string zemba = Command("Zemba");
  struct Step {
    std::vector<std::string> args;
    int status;
  } steps[] = {
      // In the order of their names, which is the order every platform lists them in then.
      {{"add", "hkcu" + zemba.substr(4), "Bin", "REG_BINARY", "0aFF"}, 0},
      {{"add", zemba, "FLStartPage", "REG_SZ", "http://127.0.0.1:9/StartPage.html"}, 0},
      {{"add", Full("Zemba"), "/v", "FLSupportAutoRestart", "/t", "REG_DWORD", "/d", "0x10", "/f"}, 0},
      {{"add", zemba, "Bad", "REG_DWORD", "4294967296"}, 1},
      {{"add", zemba, "Bad", "REG_QWORD", "1"}, 1},
      {{"add", "HKXX" + zemba.substr(4), "Bad", "REG_SZ", "1"}, 1},
      {{"delete", zemba, "Missing"}, 1},
      {{"query", Command("Nothing")}, 1},
      {{"frobnicate", "HKCU"}, 1},
  };
  for (const auto& step : steps) EXPECT_EQ(RunRegCommand(step.args), step.status) << step.args[0];
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"FLStartPage"),
            L"http://127.0.0.1:9/StartPage.html");

  testing::internal::CaptureStdout();
  EXPECT_EQ(RunRegCommand({"query", zemba}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n" + Full("Zemba") + "\n"
            "    Bin    REG_BINARY    0AFF\n"
            "    FLStartPage    REG_SZ    http://127.0.0.1:9/StartPage.html\n"
            "    FLSupportAutoRestart    REG_DWORD    0x10\n"
            "\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunRegCommand({"query", Full("")}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n" + Full("") + "\n\n" + Full("Zemba") + "\n");

  // A name that only begins like an existing key's names no key: nothing is deleted.
  EXPECT_EQ(RunRegCommand({"delete", Command("Zem")}), 1);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, Key(L"Zemba"), L"FLStartPage"),
            L"http://127.0.0.1:9/StartPage.html");
  EXPECT_EQ(RunRegCommand({"delete", zemba, "Bin"}), 0);
  EXPECT_EQ(RunRegCommand({"delete", zemba}), 0);
  EXPECT_EQ(RunRegCommand({"query", zemba}), 1);
  // A whole root is never deleted.
  EXPECT_EQ(RunRegCommand({"delete", "HKCU"}), 1);
}

TEST_F(RegistryStore, AMultiStringWithoutTerminatorIsStillItsStrings) {
  const fs::path file = scratch_ / "multi.reg";
  WriteFile(file,
            "Windows Registry Editor Version 5.00\n\n[" + Full("A") + "]\n"
            "\"M\"=hex(7):41,00\n"                          // "A", no terminator at all
            "\"N\"=hex(7):41,00,00,00,42,00\n"              // "A", then "B" without one
            "\"O\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"  // complete
            "\"P\"=hex(7):41\n"                             // half a character
            "\"Q\"=hex(7):00,00,00,00\n");                  // empty list
  ASSERT_EQ(RunRegCommand({"import", Utf8(file)}), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunRegCommand({"query", Command("A")}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n" + Full("A") + "\n"
            "    M    REG_MULTI_SZ    A\n"
            "    N    REG_MULTI_SZ    A\\0B\n"
            "    O    REG_MULTI_SZ    A\\0B\n"
            "    P    REG_MULTI_SZ    \n"
            "    Q    REG_MULTI_SZ    \n"
            "\n");
}

TEST_F(RegistryStore, NamesCompareIgnoringCaseOnly) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"Zemba").c_str(), L"Start", L"x"), ERROR_SUCCESS);
  std::wstring upper = Key(L"ZEMBA"), lower = Key(L"zemba");
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  struct Case {
    std::wstring key;
    const wchar_t* value;
    bool found;
  } cases[] = {
      {upper, L"START", true},  {lower, L"start", true},
      {Key(L"Zemb"), L"Start", false},  {Key(L"Zembaa"), L"Start", false},
      {Key(L"Zemba"), L"Star", false},  {Key(L"Zemba"), L"Startt", false},
      {Key(L"Zemba "), L"Start", false}, {Key(L"Zemba\\"), L"start", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QueryString(HKEY_CURRENT_USER, c.key, c.value) == L"x", c.found) << c.key << " " << c.value;
  // Written under another case, the key and the value keep the spelling they were made with.
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, Key(L"zEMBA").c_str(), L"sTART", L"y"), ERROR_SUCCESS);
  RegFileDocument tree;
  ASSERT_EQ(RegExportTree(HKEY_CURRENT_USER, Base().c_str(), tree), ERROR_SUCCESS);
  ASSERT_EQ(tree.keys.size(), 2u);
  EXPECT_EQ(tree.keys[1].path, lumen::text::Utf8ToWide(Full("Zemba")));
  ASSERT_EQ(tree.keys[1].values.size(), 1u);
  EXPECT_EQ(tree.keys[1].values[0].name, L"Start");
  EXPECT_EQ(RegBytesToText(tree.keys[1].values[0].data), L"y");
#ifndef _WIN32
  EXPECT_EQ(ReadFile(File("HKEY_CURRENT_USER")),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\n"
            "[" + Full("") + "]\n\n[" + Full("Zemba") + "]\n\"Start\"=\"y\"\n\n");
#endif
}

// Names that only begin like a key's sort between the key and what lies below it ("a b" before
// "a\c", "a_b" after it): they are neither the key nor part of its tree.
TEST_F(RegistryStore, AKeysTreeIsItselfAndWhatLiesBelowItOnly) {
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"P\\a b").c_str(), L"v", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"P\\a\\c").c_str(), L"v", 2), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, Key(L"P\\a_b").c_str(), L"v", 3), 0);
  HKEY key = nullptr;
  for (const wchar_t* name : {L"P\\a", L"P\\a\\", L"P\\A\\C", L"P\\a b", L"P\\a_b"}) {
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(name).c_str(), 0, KEY_QUERY_VALUE, &key), 0) << name;
    RegCloseKey(key);
  }
  for (const wchar_t* name : {L"P\\a ", L"P\\a\\c\\d", L"P\\b"})
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(name).c_str(), 0, KEY_QUERY_VALUE, &key),
              ERROR_FILE_NOT_FOUND)
        << name;
  // The tree of "a" in an export is "a" and "a\c" alone.
  RegFileDocument tree;
  ASSERT_EQ(RegExportTree(HKEY_CURRENT_USER, Key(L"P\\a").c_str(), tree), ERROR_SUCCESS);
  std::vector<std::wstring> paths;
  for (const auto& k : tree.keys) paths.push_back(k.path);
  EXPECT_EQ(paths, (std::vector<std::wstring>{lumen::text::Utf8ToWide(Full("P\\a")),
                                              lumen::text::Utf8ToWide(Full("P\\a\\c"))}));
  // A listing of "P" is "P" with its values, then its direct sub-keys by name, nothing deeper.
  ASSERT_EQ(RegListKey(HKEY_CURRENT_USER, Key(L"P").c_str(), tree), ERROR_SUCCESS);
  paths.clear();
  for (const auto& k : tree.keys) {
    paths.push_back(k.path);
    EXPECT_TRUE(k.values.empty()) << k.path;
  }
  EXPECT_EQ(paths, (std::vector<std::wstring>{
                       lumen::text::Utf8ToWide(Full("P")), lumen::text::Utf8ToWide(Full("P\\a")),
                       lumen::text::Utf8ToWide(Full("P\\a b")),
                       lumen::text::Utf8ToWide(Full("P\\a_b"))}));
  // A key with no lines of its own, only children, exists too.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key(L"P\\A").c_str()), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Key(L"P\\a").c_str(), 0, KEY_QUERY_VALUE, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Key(L"P\\a").c_str()), ERROR_FILE_NOT_FOUND);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(HKEY_CURRENT_USER, Key(L"P\\a b").c_str(), L"v", type, data), 0);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, Key(L"P\\a_b").c_str(), L"v", type, data), 0);
#ifndef _WIN32
  EXPECT_EQ(ReadFile(File("HKEY_CURRENT_USER")),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\n"
            "[" + Full("") + "]\n\n[" + Full("P") + "]\n\n"
            "[" + Full("P\\a b") + "]\n\"v\"=dword:00000001\n\n"
            "[" + Full("P\\a_b") + "]\n\"v\"=dword:00000003\n\n");
#endif
}

TEST(RegFileParse, ReportsTheLineOfEachKindOfFault) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"REGEDIT4\n", "f:1: not a registry file: the first line must be \"Windows Registry Editor "
                     "Version 5.00\""},
      {"", "f:1: not a registry file: the first line must be \"Windows Registry Editor Version "
           "5.00\""},
      {"Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n", "f:2: a value before the first [key] line"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x\n", "f:2: a key line must end with ']'"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x]\n\"a\"=dword:123456789\n",
       "f:3: a dword needs one to eight hex digits"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x]\n\"a\"=hex:01,\\\n  zz\n",
       "f:3: bad hex byte list"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x]\n\"a\" \"b\"\n",
       "f:3: expected '=' after the name"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x]\n\"a\"=\"b\" c\n",
       "f:3: unexpected text after the string"},
      {"Windows Registry Editor Version 5.00\n[HKEY_USERS\\x]\n\"a\"=word:1\n",
       "f:3: unknown value data (expected \"text\", dword:, hex: or hex(type):)"},
  };
  for (const auto& c : cases) {
    RegFileDocument doc;
    std::string error;
    EXPECT_FALSE(ParseRegFile(c.text, "f", doc, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace

// The Linux store's own files: their layout, their lock and temporaries, the budget, the
// owners of the machine's root and other processes writing them. On Windows the values live in
// the system's registry, which keeps its own files, limits and access rules.
#ifndef _WIN32

namespace {

TEST_F(RegistryStore, WritesTheExportFormatAndReadsItBack) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage",
                      L"http://127.0.0.1/a \"b\" \\c"),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLSupportAutoRestart", 0xFFFFFFFF),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Exp", L"%TEMP%", REG_EXPAND_SZ),
            ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, KEY_SET_VALUE, &key), 0);
  const BYTE bin[] = {0x00, 0xff, 0x10};
  ASSERT_EQ(RegSetValueExW(key, L"Bin", 0, REG_BINARY, bin, 3), ERROR_SUCCESS);
  RegCloseKey(key);

  EXPECT_EQ(ReadFile(File("HKEY_LOCAL_MACHINE")),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\n"
            "\"FLStartPage\"=\"http://127.0.0.1/a \\\"b\\\" \\\\c\"\n"
            "\"FLSupportAutoRestart\"=dword:ffffffff\n"
            "\"Exp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\n"
            "\"Bin\"=hex:00,ff,10\n"
            "\n");
  EXPECT_FALSE(fs::exists(File("HKEY_CURRENT_USER")));

  // Names compare case-insensitively; text comes back as wchar_t units with the terminator.
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"software\\ZEMBA", L"flstartpage"),
            L"http://127.0.0.1/a \"b\" \\c");
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLSupportAutoRestart", type, data), 0);
  EXPECT_EQ(type, REG_DWORD);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(*reinterpret_cast<const std::int32_t*>(data.data()), -1);
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Exp", type, data), 0);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_EQ(data.size(), 7 * sizeof(wchar_t));
  ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Bin", type, data), 0);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, std::vector<BYTE>(bin, bin + 3));
}

TEST_F(RegistryStore, TextWithLineBreaksSurvivesAsHex) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"multi", L"a\r\nb\U0001F600"), ERROR_SUCCESS);
  EXPECT_NE(ReadFile(File("HKEY_CURRENT_USER")).find("\"multi\"=hex(1):61,00,0d,00,0a,00,62,00,"
                                                     "3d,d8,00,de,00,00\n"),
            std::string::npos);
  EXPECT_EQ(QueryString(HKEY_CURRENT_USER, L"S", L"multi"), L"a\r\nb\U0001F600");
}

TEST_F(RegistryStore, CorruptFileIsReportedWithLineAndNeverRewritten) {
  const std::string corrupt =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\n"
      "\"FLStartPage\"=\"http://unterminated\n";
  WriteFile(File("HKEY_LOCAL_MACHINE"), corrupt);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, KEY_QUERY_VALUE, &key),
            ERROR_BADDB);
  EXPECT_EQ(LastRegistryError(),
            File("HKEY_LOCAL_MACHINE").string() + ":4: unterminated string");
  EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLDriveLetter", 1), ERROR_BADDB);
  EXPECT_EQ(ReadFile(File("HKEY_LOCAL_MACHINE")), corrupt);
  // Other roots are unaffected.
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"S", L"v", 1), ERROR_SUCCESS);
}

// Each child process adds its own values through the store while the others do the same.
TEST_F(RegistryStore, ConcurrentProcessesLoseNoWrites) {
  constexpr int kProcesses = 6, kValuesEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kValuesEach; ++i) {
        std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(i);
        failures += SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", name.c_str(),
                             static_cast<DWORD>(p * 100 + i)) != ERROR_SUCCESS;
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::wstring name = L"p" + std::to_wstring(p) + L"v" + std::to_wstring(i);
      DWORD type = 0;
      std::vector<BYTE> data;
      ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", name.c_str(), type, data), 0);
      EXPECT_EQ(*reinterpret_cast<const DWORD*>(data.data()), static_cast<DWORD>(p * 100 + i));
    }
  }
  // No temporary files are left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(root_ / "lumen")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the root's file and the lock file
}

// A file as the Windows registry editor exports it: UTF-16LE with a byte-order mark, CRLF line
// ends, a wrapped hex(2) list, and removal marks.
TEST_F(RegistryStore, ImportsARegistryEditorExport) {
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Old", L"gone soon"), 0);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba\\Stale", L"x", L"y"), 0);
  std::wstring text =
      L"Windows Registry Editor Version 5.00\r\n"
      L"\r\n"
      L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\r\n"
      L"\"FLStartPage\"=\"https://example.com/Start Page.html\"\r\n"
      L"\"FLDriveLetter\"=\"G:\\\\DCIM\"\r\n"
      L"\"FLSupportAutoRestart\"=dword:00000001\r\n"
      L"\"Path\"=hex(2):25,00,50,00,52,00,4f,00,47,00,52,00,41,00,4d,00,46,00,49,00,4c,00,\\\r\n"
      L"  45,00,53,00,25,00,00,00\r\n"
      L"\"Old\"=-\r\n"
      L"@=\"default\"\r\n"
      L"\r\n"
      L"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba\\Stale]\r\n"
      L"\r\n"
      L"[HKEY_CURRENT_USER\\Software\\Zemba]\r\n"
      L"\"Seen\"=dword:0000002a\r\n"
      L"\r\n";
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  fs::path file = root_ / "export.reg";
  WriteFile(file, bytes);
  ASSERT_EQ(RunRegCommand({"import", file.string()}), 0);

  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage"),
            L"https://example.com/Start Page.html");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLDriveLetter"), L"G:\\DCIM");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Path"), L"%PROGRAMFILES%");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L""), L"default");
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Old"), L"<failed>");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba\\Stale", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Zemba", L"Seen", type, data), 0);
  EXPECT_EQ(*reinterpret_cast<const DWORD*>(data.data()), 42u);

  // What `reg export` writes imports into an empty store as the same values.
  fs::path exported = root_ / "again.reg";
  ASSERT_EQ(RunRegCommand({"export", "HKLM\\SOFTWARE\\Zemba", exported.string()}), 0);
  std::string before = ReadFile(File("HKEY_LOCAL_MACHINE"));
  fs::remove(File("HKEY_LOCAL_MACHINE"));
  ASSERT_EQ(RunRegCommand({"import", exported.string()}), 0);
  EXPECT_EQ(ReadFile(File("HKEY_LOCAL_MACHINE")), before);
}

}  // namespace

namespace {

// Runs `body` in a child process that is not root (nobody, when the test runs as root) and
// returns its exit status.
template <typename Body>
int AsStandardUser(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace

TEST_F(RegistryStore, OnlyAnAdministratorChangesTheMachineWideRoot) {
  // The machine's folder as an installation leaves it: root's, readable by all.
  const fs::path machine = root_ / "machine";
  setenv("LUMEN_MACHINE_REGISTRY", machine.c_str(), 1);
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", L"http://a/"), 0);
  fs::permissions(machine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  if (geteuid() != 0) fs::permissions(machine, fs::perms::owner_write, fs::perm_options::remove);
  // The user's own folder must be the child's to write.
  const fs::path user = root_ / "user";
  fs::create_directories(user);
  ASSERT_EQ(chown(user.c_str(), geteuid() == 0 ? 65534 : geteuid(), geteuid() == 0 ? 65534 : getegid()), 0);
  fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
  const std::string before = ReadFile(machine / "HKEY_LOCAL_MACHINE.reg");

  EXPECT_EQ(AsStandardUser([&] {
              setenv("XDG_CONFIG_HOME", user.c_str(), 1);
              int failures = 0;
              // Reading is everyone's right.
              failures += QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage") != L"http://a/";
              HKEY key = nullptr;
              failures += RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", 0, nullptr, 0,
                                          KEY_WRITE, nullptr, &key, nullptr) != ERROR_ACCESS_DENIED;
              failures += RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, 0,
                                          KEY_WRITE, nullptr, &key, nullptr) != ERROR_ACCESS_DENIED;
              failures += LastRegistryError().find("administrator") == std::string::npos;
              failures += RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba") != ERROR_ACCESS_DENIED;
              failures += RunRegCommand({"add", "HKLM\\SOFTWARE\\Zemba", "FLDriveLetter", "REG_SZ",
                                         "/dev/sda"}) != 1;
              // The user's own root is the user's.
              failures += SetString(HKEY_CURRENT_USER, L"Software\\A", L"V", L"1") != ERROR_SUCCESS;
              return failures;
            }),
            0);
  EXPECT_EQ(ReadFile(machine / "HKEY_LOCAL_MACHINE.reg"), before);
}

TEST_F(RegistryStore, KeysOnlyAsLongAndDeepAsWindowsAllows) {
  auto path = [](int levels, std::size_t length) {
    std::wstring p;
    for (int i = 0; i < levels; ++i) p += (i ? L"\\" : L"") + std::wstring(length, L'a');
    return p;
  };
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, path(512, 1).c_str(), L"V", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, path(513, 1).c_str(), L"V", 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, path(2, 255).c_str(), L"V", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, (path(1, 256) + L"\\b").c_str(), L"V", 1),
            ERROR_INVALID_PARAMETER);
  // A level's length is counted as Windows counts it, in UTF-16 units: a character of the first
  // plane is one, one beyond it (a single wchar_t here) two.
  const std::wstring wide = std::wstring(127, L'\U0001F4F7') + L"a";  // 255 units
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, (L"U\\" + wide).c_str(), L"V", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, (L"U\\" + wide + L"a").c_str(), L"V", 1),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, (L"U\\" + std::wstring(255, L'\u00e9')).c_str(), L"V", 1),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"U"), ERROR_SUCCESS);
  // A value's name: 16,383 units at most.
  const std::wstring longest = std::wstring(16381, L'n') + L"\U0001F4F7";
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"a", longest.c_str(), 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"a", (longest + L"n").c_str(), 1), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"a", (L"n" + longest).c_str(), 1), ERROR_INVALID_PARAMETER);
  HKEY named = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"a", 0, KEY_ALL_ACCESS, &named), 0);
  EXPECT_EQ(RegDeleteValueW(named, longest.c_str()), ERROR_SUCCESS);
  RegCloseKey(named);
  // Below an opened key the depth counts from the root.
  HKEY deep = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path(511, 1).c_str(), 0, KEY_ALL_ACCESS, &deep), 0);
  HKEY created = nullptr;
  EXPECT_EQ(RegCreateKeyExW(deep, L"b", 0, nullptr, 0, KEY_WRITE, nullptr, &created, nullptr), 0);
  RegCloseKey(created);
  EXPECT_EQ(RegCreateKeyExW(deep, L"b\\c", 0, nullptr, 0, KEY_WRITE, nullptr, &created, nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(deep);

  // Every level exists once, in sorted order, and reads back.
  RegFileDocument document;
  std::string error;
  ASSERT_TRUE(ParseRegFile(ReadFile(File("HKEY_CURRENT_USER")), "f", document, error)) << error;
  ASSERT_EQ(document.keys.size(), 512u + 2u + 1u);  // a..a (512), aaa/aaa (2), a..a\b (1)
  for (std::size_t i = 1; i < document.keys.size(); ++i)
    EXPECT_LT(RegNamesCompare(document.keys[i - 1].path, document.keys[i].path), 0) << i;
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(HKEY_CURRENT_USER, path(512, 1).c_str(), L"V", type, data), 0);
  // The same limits hold for a file to import.
  const fs::path file = root_ / "deep.reg";
  const std::wstring tooDeep = path(513, 1);
  WriteFile(file, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" +
                      std::string(tooDeep.begin(), tooDeep.end()) + "]\n\"V\"=dword:1\n");
  EXPECT_EQ(RunRegCommand({"import", file.string()}), 1);
}

TEST_F(RegistryStore, KeysArePlacedInOrderAmongExistingOnes) {
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"B\\Y", L"V", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"D", L"V", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"b\\X\\Z", L"V", 1), 0);  // B exists, in any case
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"A", L"V", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"C\\E", L"V", 1), 0);
  RegFileDocument document;
  std::string error;
  ASSERT_TRUE(ParseRegFile(ReadFile(File("HKEY_CURRENT_USER")), "f", document, error)) << error;
  std::vector<std::wstring> paths;
  for (const auto& key : document.keys) paths.push_back(key.path);
  EXPECT_EQ(paths, (std::vector<std::wstring>{
                       L"HKEY_CURRENT_USER\\A", L"HKEY_CURRENT_USER\\B", L"HKEY_CURRENT_USER\\b\\X",
                       L"HKEY_CURRENT_USER\\b\\X\\Z", L"HKEY_CURRENT_USER\\B\\Y",
                       L"HKEY_CURRENT_USER\\C", L"HKEY_CURRENT_USER\\C\\E", L"HKEY_CURRENT_USER\\D"}));
}

TEST_F(RegistryStore, TheNextWriterRemovesTemporariesOfAKilledOne) {
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"A", L"V", 1), 0);
  // What a writer killed between creating its temporary and renaming it leaves behind.
  for (const char* stale : {".HKEY_CURRENT_USER.reg.Ab12Cd34", ".HKEY_CURRENT_USER.reg.zzzzzzzz"})
    WriteFile(root_ / "lumen" / stale, std::string(40000, 'x'));
  WriteFile(root_ / "lumen" / "keep.txt", "mine");
  WriteFile(root_ / "lumen" / ".HKEY_CURRENT_USER.reg.not-ours", "mine");
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"A", L"V", 2), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "lumen")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".HKEY_CURRENT_USER.reg.not-ours", "HKEY_CURRENT_USER.reg",
                                             "keep.txt", "registry.lock"}));
}


namespace {

// The store's files, by name.
std::map<std::string, std::string> StoreFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".reg") files[entry.path().filename()] = ReadFile(entry.path());
  return files;
}

void PutBack(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) WriteFile(folder / name, bytes);
}

}  // namespace

// Each change that makes a root bigger, with the budget at the size the change makes and one
// byte below it: exactly at the budget the change is made; one byte more and it fails with the
// registry's quota code, every file byte for byte as it was.
TEST_F(RegistryStore, AChangeMayBringARootExactlyToItsBudgetAndNoFurther) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\Zemba", L"Name", L"camera"), 0);
  ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Count", 1), 0);
  RegFileDocument import;
  std::string error;
  ASSERT_TRUE(ParseRegFile("Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\n\"Count\"=dword:00000002\n\n"
                           "[HKEY_CURRENT_USER\\Software\\Zemba\\New]\n\"a\"=\"b\"\n",
                           "i.reg", import, error))
      << error;
  auto create = [](const wchar_t* sub) { return CreateKey(HKEY_CURRENT_USER, sub); };
  struct Case {
    const char* what;
    std::function<LONG()> change;
  } cases[] = {
      {"a new value", [] { return SetString(HKEY_CURRENT_USER, L"Software\\Zemba", L"Other", L"x"); }},
      {"a longer value", [] { return SetString(HKEY_CURRENT_USER, L"Software\\Zemba", L"Name", L"camera 2"); }},
      {"new keys", [&] { return create(L"Software\\Zemba\\A\\B"); }},
      {"a value that brings its key's lines", [] { return SetDword(HKEY_CURRENT_USER, L"", L"v", 1); }},
      {"an import (the machine's root stays as big)", [&] { return RegImportDocument(import, "i.reg"); }},
  };
  const fs::path folder = root_ / "lumen";
  for (const auto& c : cases) {
    const auto before = StoreFiles(folder);
    SetRegistryRootBudgetForTesting(SIZE_MAX);  // once, to learn what the change makes
    ASSERT_EQ(c.change(), ERROR_SUCCESS) << c.what;
    const auto after = StoreFiles(folder);
    const std::size_t size = after.at("HKEY_CURRENT_USER.reg").size();
    ASSERT_GT(size, before.at("HKEY_CURRENT_USER.reg").size()) << c.what;
    PutBack(folder, before);

    SetRegistryRootBudgetForTesting(size - 1);
    EXPECT_EQ(c.change(), ERROR_REGISTRY_QUOTA_LIMIT) << c.what;
    EXPECT_NE(LastRegistryError().find("budget of " + std::to_string(size - 1)), std::string::npos)
        << LastRegistryError();
    EXPECT_EQ(StoreFiles(folder), before) << c.what;

    SetRegistryRootBudgetForTesting(size);
    EXPECT_EQ(c.change(), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(StoreFiles(folder), after) << c.what;
    PutBack(folder, before);
  }
}

// A root past its budget (a hand-edited file, a budget lowered since) can still be cleaned up:
// what does not make it bigger is done, what does is refused.
TEST_F(RegistryStore, ChangesThatDoNotGrowARootWorkPastItsBudget) {
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"a", L"12345"), 0);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"b", L"12345"), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"S\\T\\U", L"c", 1), 0);
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"S\\R", L"d", 1), 0);
  SetRegistryRootBudgetForTesting(ReadFile(File("HKEY_CURRENT_USER")).size() / 2);
  const fs::path removal = root_ / "removal.reg";
  WriteFile(removal, "Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\S\\R]\n\n"
                     "[HKEY_CURRENT_USER\\S]\n\"a\"=-\n");
  const fs::path addition = root_ / "addition.reg";
  WriteFile(addition, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\"n\"=\"1\"\n");
  auto create = [](const wchar_t* sub) { return CreateKey(HKEY_CURRENT_USER, sub); };
  auto deleteValue = [](const wchar_t* name) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, L"S", 0, KEY_SET_VALUE, &key);
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueW(key, name);
    RegCloseKey(key);
    return rc;
  };
  struct Step {
    const char* what;
    std::function<LONG()> change;
    LONG expected;
  } steps[] = {
      {"a value as long", [] { return SetString(HKEY_CURRENT_USER, L"S", L"a", L"54321"); }, 0},
      {"a longer value", [] { return SetString(HKEY_CURRENT_USER, L"S", L"b", L"123456"); },
       ERROR_REGISTRY_QUOTA_LIMIT},
      {"a shorter value", [] { return SetString(HKEY_CURRENT_USER, L"S", L"b", L"1"); }, 0},
      {"a new value", [] { return SetString(HKEY_CURRENT_USER, L"S", L"n", L""); },
       ERROR_REGISTRY_QUOTA_LIMIT},
      {"a key that exists", [&] { return create(L"S\\T"); }, 0},
      {"a new key", [&] { return create(L"S\\V"); }, ERROR_REGISTRY_QUOTA_LIMIT},
      {"an import that adds", [&] { return RunRegCommand({"import", addition.string()}) == 0 ? 0 : 1; }, 1},
      {"an import that removes", [&] { return RunRegCommand({"import", removal.string()}) == 0 ? 0 : 1; }, 0},
      {"deleting a value", [&] { return deleteValue(L"b"); }, 0},
      {"deleting a tree", [] { return RegDeleteTreeW(HKEY_CURRENT_USER, L"S\\T"); }, 0},
  };
  for (const auto& step : steps) {
    const std::string before = ReadFile(File("HKEY_CURRENT_USER"));
    EXPECT_EQ(step.change(), step.expected) << step.what;
    const std::string after = ReadFile(File("HKEY_CURRENT_USER"));
    if (step.expected != 0)
      EXPECT_EQ(after, before) << step.what;
    else
      EXPECT_LE(after.size(), before.size()) << step.what;
  }
  EXPECT_EQ(ReadFile(File("HKEY_CURRENT_USER")),
            "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\S]\n\n");
}

TEST_F(RegistryStore, TheBudgetIsFourMebibytesOfFile) {
  EXPECT_EQ(kRegistryRootBudget, std::size_t{4} << 20);
  ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"v", L""), 0);
  const std::wstring fits(kRegistryRootBudget - fs::file_size(File("HKEY_CURRENT_USER")), L'x');
  const std::string before = ReadFile(File("HKEY_CURRENT_USER"));
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"v", fits + L"x"), ERROR_REGISTRY_QUOTA_LIMIT);
  EXPECT_EQ(ReadFile(File("HKEY_CURRENT_USER")), before);
  EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"S", L"v", fits), ERROR_SUCCESS);
  EXPECT_EQ(fs::file_size(File("HKEY_CURRENT_USER")), kRegistryRootBudget);
  // `reg add` says so in Windows' words.
  testing::internal::CaptureStderr();
  EXPECT_EQ(RunRegCommand({"add", "HKCU\\S", "w", "REG_SZ", ""}), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("{Low On Registry Space}"), std::string::npos);
  EXPECT_EQ(fs::file_size(File("HKEY_CURRENT_USER")), kRegistryRootBudget);
}

namespace {

// The bytes of the user's roots together, as a page's allowance counts them (none for a root
// without a file).
std::size_t UserRootsBytes(const fs::path& folder) {
  std::size_t bytes = 0;
  for (const char* name : {"HKEY_CURRENT_USER.reg", "HKEY_CLASSES_ROOT.reg", "HKEY_USERS.reg"})
    if (fs::exists(folder / name)) bytes += fs::file_size(folder / name);
  return bytes;
}

// The allowance pages get with a root budget `kRegistryPageShare` times as big.
void SetPageAllowance(std::size_t bytes) { SetRegistryRootBudgetForTesting(bytes * kRegistryPageShare); }

}  // namespace

// Each change of a page's that makes the user's roots bigger, with the allowance at what they
// then hold together and one byte below that: exactly at the allowance the change is made; one
// byte more and it fails with the quota code, every file as it was; the same change made by the
// user (outside a page's scope) is not held to the allowance.
TEST_F(RegistryStore, APageMayBringTheUserRootsExactlyToItsAllowanceAndNoFurther) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS})
    ASSERT_EQ(SetString(root, L"Software\\Zemba", L"Name", L"camera"), 0);
  // The machine's root does not count: what it holds is the administrator's.
  ASSERT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", std::wstring(500, L'x')), 0);
  RegFileDocument import;
  std::string error;
  ASSERT_TRUE(ParseRegFile("Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_CLASSES_ROOT\\Software\\Zemba\\New]\n\"a\"=\"b\"\n\n"
                           "[HKEY_USERS\\Software\\Zemba]\n\"Name\"=\"camera 2\"\n",
                           "i.reg", import, error))
      << error;
  struct Case {
    const char* what;
    std::function<LONG()> change;
  } cases[] = {
      {"a new value", [] { return SetString(HKEY_CURRENT_USER, L"Software\\Zemba", L"Other", L"x"); }},
      {"a longer value", [] { return SetString(HKEY_CLASSES_ROOT, L"Software\\Zemba", L"Name", L"camera 2"); }},
      {"new keys", [] { return CreateKey(HKEY_USERS, L"Software\\Zemba\\A\\B"); }},
      {"a value that brings its key's lines", [] { return SetDword(HKEY_CURRENT_USER, L"", L"v", 1); }},
      {"an import that grows two roots", [&] { return RegImportDocument(import, "i.reg"); }},
  };
  const fs::path folder = root_ / "lumen";
  std::size_t firstTogether = 0;
  for (const auto& c : cases) {
    const auto before = StoreFiles(folder);
    SetRegistryRootBudgetForTesting(SIZE_MAX);  // once, to learn what the change makes
    ASSERT_EQ(c.change(), ERROR_SUCCESS) << c.what;
    const auto after = StoreFiles(folder);
    const std::size_t together = UserRootsBytes(folder);
    PutBack(folder, before);
    ASSERT_GT(together, UserRootsBytes(folder)) << c.what;
    if (!firstTogether) firstTogether = together;

    RegistryPageWriteScope page;
    SetPageAllowance(together - 1);
    EXPECT_EQ(c.change(), ERROR_REGISTRY_QUOTA_LIMIT) << c.what;
    EXPECT_NE(LastRegistryError().find("allowance of " + std::to_string(together - 1)),
              std::string::npos)
        << LastRegistryError();
    EXPECT_EQ(StoreFiles(folder), before) << c.what;

    SetPageAllowance(together);
    EXPECT_EQ(c.change(), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(StoreFiles(folder), after) << c.what;
    PutBack(folder, before);
  }
  // The user's own change, with the page's allowance one byte short of it.
  SetPageAllowance(firstTogether - 1);
  EXPECT_EQ(cases[0].change(), ERROR_SUCCESS);
  EXPECT_EQ(UserRootsBytes(folder), firstTogether);
}

// With the real budget: a page that fills its allowance (one mebibyte, through one root) cannot
// add a byte through any of the user's roots, while the user's `reg` still has three mebibytes
// (less a key's lines) in every root, and the machine's root, the program's settings, is not
// touched by the page's allowance at all.
TEST_F(RegistryStore, APageThatFillsItsAllowanceLeavesEveryRootRoomForTheUser) {
  EXPECT_EQ(RegistryPageAllowance(), std::size_t{1} << 20);
  const fs::path folder = root_ / "lumen";
  {
    RegistryPageWriteScope page;
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\Page", L"fill", L""), 0);
    const std::size_t room = RegistryPageAllowance() - UserRootsBytes(folder);
    EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\Page", L"fill", std::wstring(room + 1, L'x')),
              ERROR_REGISTRY_QUOTA_LIMIT);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\Page", L"fill", std::wstring(room, L'x')), 0);
    EXPECT_EQ(UserRootsBytes(folder), RegistryPageAllowance());
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS})
      EXPECT_EQ(SetString(root, L"Software\\Page", L"more", L""), ERROR_REGISTRY_QUOTA_LIMIT);
    // What does not make a root bigger is still the page's to do.
    EXPECT_EQ(SetString(HKEY_CURRENT_USER, L"Software\\Page", L"fill", std::wstring(room, L'y')), 0);
  }
  // Three mebibytes less what a key and a value's line take.
  const std::string data(kRegistryRootBudget - RegistryPageAllowance() - 64, 'u');
  for (const char* root : {"HKCU", "HKCR", "HKU"})
    EXPECT_EQ(RunRegCommand({"add", std::string(root) + "\\Software\\User", "v", "REG_SZ", data}), 0)
        << root << ": " << LastRegistryError();
  EXPECT_EQ(RunRegCommand({"add", "HKLM\\SOFTWARE\\Zemba", "FLStartPage", "REG_SZ",
                           "http://127.0.0.1:9/StartPage.html"}),
            0);
  EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage"),
            L"http://127.0.0.1:9/StartPage.html");
  // A page's change to the machine's root (in a program that may make one) draws on an
  // allowance of that root's own.
  RegistryPageWriteScope page;
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLDeviceModel", L"X"), 0);
  const std::size_t machine = fs::file_size(File("HKEY_LOCAL_MACHINE"));
  const std::wstring rest(RegistryPageAllowance() - machine, L'm');
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLDeviceModel", L"X" + rest + L"m"),
            ERROR_REGISTRY_QUOTA_LIMIT);
  EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLDeviceModel", L"X" + rest), 0);
  EXPECT_EQ(fs::file_size(File("HKEY_LOCAL_MACHINE")), RegistryPageAllowance());
}

// This process keeps the roots it read in memory; what another process writes, even a change
// of the same size at the same time, is seen by the next call all the same.
TEST_F(RegistryStore, AChangeByAnotherProcessIsSeenByTheNextCall) {
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"S", L"v", 1), 0);
  auto value = [] {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (Query(HKEY_CURRENT_USER, L"S", L"v", type, data) != ERROR_SUCCESS || data.size() != 4) return DWORD{0};
    return *reinterpret_cast<const DWORD*>(data.data());
  };
  ASSERT_EQ(value(), 1u);

  // Another process's `reg add`: the file keeps its size.
  const auto size = fs::file_size(File("HKEY_CURRENT_USER"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(RunRegCommand({"add", "HKCU\\S", "v", "REG_DWORD", "2"}));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fs::file_size(File("HKEY_CURRENT_USER")), size);
  EXPECT_EQ(value(), 2u);

  // A writer that changes the file in place and puts its time back: inode, size and time as
  // they were.
  const std::string path = File("HKEY_CURRENT_USER").string();
  struct stat was {};
  ASSERT_EQ(stat(path.c_str(), &was), 0);
  std::string bytes = ReadFile(path);
  const std::size_t at = bytes.find("dword:00000002");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 13] = '3';
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  close(fd);
  struct stat is {};
  ASSERT_EQ(stat(path.c_str(), &is), 0);
  ASSERT_EQ(is.st_ino, was.st_ino);
  ASSERT_EQ(is.st_size, was.st_size);
  ASSERT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
  ASSERT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_EQ(value(), 3u);
  // A write here keeps the other writer's value, and a file made unusable behind the store's
  // back is reported, then used again once mended.
  ASSERT_EQ(SetDword(HKEY_CURRENT_USER, L"S", L"w", 4), 0);
  EXPECT_EQ(value(), 3u);
  const std::string good = ReadFile(path);
  WriteFile(path, std::string(good.size(), 'x'));
  EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"S", L"w", 5), ERROR_BADDB);
  EXPECT_EQ(value(), 0u);
  WriteFile(path, good);
  EXPECT_EQ(value(), 3u);
}

#endif  // !_WIN32
