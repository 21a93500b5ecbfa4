// The registry value and start page routes: on Linux on a registry store in a temporary folder;
// on Windows on the system's registry, shared with everything else, where each test removes the
// keys of its own before and after it and puts back the values it changes in the vendor's key.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/answer_text.h"
#include "tests/win/handlers/scratch.h"
#include "win/bridge/route_table.h"
#include "win/host/bridge_routes.h"
#include "win/sys/reg_command.h"
#include "win/sys/reg_file.h"
#include "win/sys/registry_store.h"

namespace fs = std::filesystem;
using namespace lumen::win;
using namespace lumen::win::testing_support;

namespace {

struct Answer {
  int status;
  std::string body;
  bool hasBody;
  std::wstring location;
};

std::string Read(const std::string& key, const std::string& value) {
  return "{\n    \"key\" : \"" + key + "\",\n    \"value\" : \"" + value + "\"\n}";
}

const std::string kStored = "{\n    \"status\" : 0\n}";

#ifdef _WIN32
bool KeyExists(HKEY root, const std::wstring& sub) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return false;
  RegCloseKey(key);
  return true;
}

// Wine's prefix records Wine's own settings under this key; Windows has none.
bool UnderWine() { return KeyExists(HKEY_CURRENT_USER, L"Software\\Wine"); }

// What the tests change in the shared registry. Keys that did not exist before a test are
// removed after it (with all a test made below them); in keys that did, the values the tests
// write are put back as they were.
class RegistryGuard {
 public:
  RegistryGuard() {
    const std::pair<HKEY, std::wstring> keys[] = {
        {HKEY_CURRENT_USER, L"Software\\Zemba"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba"},
        {HKEY_CLASSES_ROOT, L"Software"},
        {HKEY_USERS, L"Software"},
        {HKEY_CURRENT_USER, L"Software\\Zemba Test"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\A"},
        {HKEY_CURRENT_USER, L"Software\\New"},
        {HKEY_CURRENT_USER, L"Software\\Missing"},
        {HKEY_CURRENT_USER, L"Software\\{GUID}"},
        {HKEY_CURRENT_USER, L"Software\\%7BGUID%7D"},
        {HKEY_CURRENT_USER, L"Software\\%7bGUID%7d"},
        {HKEY_CURRENT_USER, L"Software\\a  b"},
        {HKEY_CURRENT_USER, L"Software\\{}"},
        {HKEY_CURRENT_USER, L"Software\\ {x} "},
        {HKEY_CURRENT_USER, L"Software\\%%20x"},
        {HKEY_CURRENT_USER, L"Software\\%%7Bx}"},
        {HKEY_CURRENT_USER, L"Software\\ %%20"},
        {HKEY_CURRENT_USER, L"Software\\%7bx%7d"},
        {HKEY_CURRENT_USER, L"Software\\%7"},
        {HKEY_CURRENT_USER, L"Software\\w  x"},
        {HKEY_CURRENT_USER, L"Software\\w%%20x"},
        {HKEY_CURRENT_USER, L"Software\\w%7Bx%7D"},
        {HKEY_CURRENT_USER, L"Software\\" + std::wstring(255, L'k')},
        {HKEY_CURRENT_USER, L"Software\\" + std::wstring(256, L'k')},
        {HKEY_CURRENT_USER, L"a"},
    };
    const wchar_t* values[] = {L"V0", L"V1", L"V2", L"V3", L"v", L"Mine", L"FLStartPage",
                               L"FLDriveLetter", L"Exp", L"Bin", L"Str", L"Open", L"Short"};
    for (const auto& [root, sub] : keys) {
      if (!KeyExists(root, sub)) {
        made_.emplace_back(root, sub);
        continue;
      }
      HKEY key = nullptr;
      if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) continue;
      for (const wchar_t* name : values) {
        Saved saved{root, sub, name, 0, {}, false};
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &size) == 0) {
          saved.data.resize(size);
          saved.existed = RegQueryValueExW(key, name, nullptr, &saved.type, saved.data.data(), &size) == 0;
          saved.data.resize(size);
        }
        saved_.push_back(std::move(saved));
      }
      RegCloseKey(key);
    }
  }
  ~RegistryGuard() {
    for (const auto& [root, sub] : made_) RegDeleteTreeW(root, sub.c_str());
    for (const Saved& s : saved_) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(s.root, s.sub.c_str(), 0, KEY_WRITE, &key) != 0) continue;
      if (s.existed) {
        RegSetValueExW(key, s.name.c_str(), 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
      } else {
        RegDeleteValueW(key, s.name.c_str());
      }
      RegCloseKey(key);
    }
  }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;

 private:
  struct Saved {
    HKEY root;
    std::wstring sub, name;
    DWORD type;
    std::vector<BYTE> data;
    bool existed;
  };
  std::vector<std::pair<HKEY, std::wstring>> made_;
  std::vector<Saved> saved_;
};
#endif

class RegistryRequests : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    guard_.emplace();
#else
    env_.Set("XDG_CONFIG_HOME", dir_.str());
    env_.Set("LUMEN_MACHINE_REGISTRY", dir_.str() + "/lumen");
#endif
  }
  void TearDown() override {
#ifdef _WIN32
    guard_.reset();
#endif
    SetRegistryRootBudgetForTesting(kRegistryRootBudget);
  }

  Answer Get(const std::string& url) {
    RouteTable table(BridgeRoutes());
    RequestResponse r = table.Dispatch(lumen::text::Utf8ToWide(url));
    return {r.status, r.body ? *r.body : "", static_cast<bool>(r.body), r.location};
  }
  Answer Value(const std::string& key) {
    return Get("http://localhost/ferrolinksvc/registry/value/" + key);
  }
  // A key as wide text, which may hold what UTF-8 in a std::string cannot say plainly.
  Answer WideValue(const std::wstring& key) {
    RouteTable table(BridgeRoutes());
    RequestResponse r = table.Dispatch(L"http://localhost/ferrolinksvc/registry/value/" + key);
    return {r.status, r.body ? *r.body : "", static_cast<bool>(r.body), r.location};
  }
  static void Store(HKEY root, const wchar_t* sub, const wchar_t* name, DWORD type,
                    const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
    RegCloseKey(key);
  }
  static std::vector<BYTE> Text(const std::wstring& s) {
    auto p = reinterpret_cast<const BYTE*>(s.c_str());
    return {p, p + (s.size() + 1) * sizeof(wchar_t)};
  }
  // The stored type of a value, or 0 when it cannot be read.
  static DWORD TypeOf(HKEY root, const wchar_t* sub, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, sub, 0, KEY_QUERY_VALUE, &key) != 0) return 0;
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    RegCloseKey(key);
    return rc == 0 ? type : 0;
  }

  ScratchDir dir_{"lumen-reg"};
  EnvScope env_;
#ifdef _WIN32
  std::optional<RegistryGuard> guard_;
#endif
};

TEST_F(RegistryRequests, WritesNumbersAsDwordsAndOtherTextAsStrings) {
  struct Case {
    std::string value;
    DWORD type;
    std::string readBack;
  } cases[] = {
      {"123", REG_DWORD, "123"},
      {"0", REG_DWORD, "0"},
      {"2147483647", REG_DWORD, "2147483647"},
      {"2147483648", REG_DWORD, "-2147483648"},  // read back as a signed number
      {"4294967295", REG_DWORD, "-1"},
      {"4294967296", REG_SZ, "4294967296"},
      {"-1", REG_DWORD, "-1"},  // a stream takes a sign for unsigned numbers too
      {"abc", REG_SZ, "abc"},
      {"12 ", REG_SZ, "12 "},
      {" 12", REG_SZ, " 12"},
      {"0x10", REG_SZ, "0x10"},
      {"http://127.0.0.1/x%20y", REG_SZ, "http://127.0.0.1/x%20y"},  // taken as captured
  };
  for (const auto& c : cases) {
    Answer set = Value("HKEY_CURRENT_USER/Software/Zemba%20Test/V=" + c.value);
    EXPECT_EQ(set.status, 200) << c.value;
    EXPECT_EQ(set.body, kStored) << c.value;
    EXPECT_EQ(TypeOf(HKEY_CURRENT_USER, L"Software\\Zemba Test", L"V"), c.type) << c.value;
    EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/Zemba%20Test/V").body,
              Read("HKEY_CURRENT_USER/Software/Zemba Test/V", c.readBack))
        << c.value;
  }
  // The key runs to the last "=".
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/A/B=1=2").body, kStored);
  EXPECT_EQ(TypeOf(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A", L"B=1"), REG_DWORD);
}

TEST_F(RegistryRequests, EachRootNameReachesItsOwnRoot) {
  const std::pair<const char*, HKEY> roots[] = {
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {"HKEY_USERS", HKEY_USERS},
  };
  for (std::size_t i = 0; i < std::size(roots); ++i) {
    const std::string name = roots[i].first;
    const std::string value = "V" + std::to_string(i);
    EXPECT_EQ(Value(name + "/Software/Zemba/" + value + "=7").body, kStored) << name;
    EXPECT_EQ(Value(name + "/Software/Zemba/" + value).body, Read(name + "/Software/Zemba/" + value, "7"));
    const std::wstring wideValue = lumen::text::Utf8ToWide(value);
    for (const auto& [other, root] : roots) {
      EXPECT_EQ(TypeOf(root, L"Software\\Zemba", wideValue.c_str()), other == name ? REG_DWORD : 0u)
          << value << " in " << other;
    }
  }
}

// The three escapes of a key, each at either side of its rule: decoded wherever they stand,
// together or apart, but not after a "%" nor in lower case; on the write route, blanks only.
TEST_F(RegistryRequests, KeyEscapesAtTheEdgesOfTheirRule) {
  const struct {
    const wchar_t* stored;  // the sub-key the value is stored under
    std::string key;        // as the page writes it on the read route
    std::string decoded;
  } reads[] = {
      {L"Software\\a  b", "Software/a%20%20b", "Software/a  b"},
      {L"Software\\{}", "Software/%7B%7D", "Software/{}"},
      {L"Software\\ {x} ", "Software/%20%7Bx%7D%20", "Software/ {x} "},
      {L"Software\\%%20x", "Software/%%20x", "Software/%%20x"},
      {L"Software\\%%7Bx}", "Software/%%7Bx%7D", "Software/%%7Bx}"},
      {L"Software\\ %%20", "Software/%20%%20", "Software/ %%20"},
      {L"Software\\%7bx%7d", "Software/%7bx%7d", "Software/%7bx%7d"},
      {L"Software\\%7", "Software/%7", "Software/%7"},
  };
  for (const auto& r : reads) {
    Store(HKEY_CURRENT_USER, r.stored, L"v", REG_SZ, Text(L"found"));
    EXPECT_EQ(Value("HKEY_CURRENT_USER/" + r.key + "/v").body,
              Read("HKEY_CURRENT_USER/" + r.decoded + "/v", "found"))
        << r.key;
  }
  // An escape right at the start of the key is decoded too: the root then does not match.
  EXPECT_EQ(Value("%20HKEY_CURRENT_USER/Software/a/v").body, Error("root of key not understood"));
  // On the write route only blanks are decoded, with the same "%" rule.
  const struct {
    std::string key;
    const wchar_t* created;
  } writes[] = {
      {"Software/w%20%20x", L"Software\\w  x"},
      {"Software/w%%20x", L"Software\\w%%20x"},
      {"Software/w%7Bx%7D", L"Software\\w%7Bx%7D"},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(Value("HKEY_CURRENT_USER/" + w.key + "/v=1").body, kStored) << w.key;
    EXPECT_EQ(TypeOf(HKEY_CURRENT_USER, w.created, L"v"), REG_DWORD) << w.key;
  }
}

TEST_F(RegistryRequests, ReadsOtherTypesAsUndefined) {
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Exp", REG_EXPAND_SZ, Text(L"%TEMP%"));
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Bin", REG_BINARY, {1, 2, 3});
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Str", REG_SZ, Text(L"caf\u00e9 \"quoted\""));
  // Values stored shorter than their type: text without its terminator, a number of two bytes.
  std::vector<BYTE> unterminated = Text(L"abc");
  unterminated.resize(unterminated.size() - sizeof(wchar_t));
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Open", REG_SZ, unterminated);
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"Short", REG_DWORD, {1, 2});
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Open").body,
            Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Open", "abc"));
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Short").body,
            Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Short", "513"));
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Exp").body,
            Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Exp", "undefined"));
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Bin").body,
            Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Bin", "undefined"));
  EXPECT_EQ(Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Str").body,
            Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/Str", "caf\xC3\xA9 \\\"quoted\\\""));
}

TEST_F(RegistryRequests, BracesAreDecodedOnReadOnly) {
  Store(HKEY_CURRENT_USER, L"Software\\{GUID}", L"v", REG_SZ, Text(L"braced"));
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/%7BGUID%7D/v").body,
            Read("HKEY_CURRENT_USER/Software/{GUID}/v", "braced"));
  // Lower-case hex digits and a doubled percent sign are not escapes.
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/%7bGUID%7d/v").status, 500);
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/%%7BGUID%7D/v").status, 500);
  // The write route keeps the braces' escapes as they are.
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/%7BGUID%7D/w=x").body, kStored);
  EXPECT_EQ(TypeOf(HKEY_CURRENT_USER, L"Software\\%7BGUID%7D", L"w"), REG_SZ);
  EXPECT_EQ(TypeOf(HKEY_CURRENT_USER, L"Software\\{GUID}", L"w"), 0u);
}

TEST_F(RegistryRequests, AnswersTheErrorTable) {
  Store(HKEY_CURRENT_USER, L"Software\\Zemba", L"v", REG_SZ, Text(L"x"));
  struct Case {
    std::string key;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, Error("no key in uri")},
      {"=1", 400, Error("no key in uri")},
      {"HKEY_CURRENT_USER/x", 400, Error("root of key not understood")},
      {"hkey_current_user/Software/Zemba/v", 400, Error("root of key not understood")},
      {"HKEY_CURRENT_CONFIG/Software/v", 400, Error("root of key not understood")},
      {"Software/HKEY_CURRENT_USER/Zemba/v", 400, Error("root of key not understood")},
      {"HKEY_CURRENT_USERS/Software/Zemba/v", 400, Error("root of key not understood")},
      {"HKEY_CURRENT_USER/Software/v", 500, Error("RegQueryValueEx", 2)},  // one level is enough
      {"HKEY_CURRENT_USER//v", 400, Error("no subkey in uri")},
      {"HKEY_CURRENT_USER/Software/Zemba/", 400, Error("no valuename in uri")},
      {"HKEY_CURRENT_USER/Software/Missing/", 500, Error("RegOpenKeyEx", 2)},
      {"HKEY_CURRENT_USER/Software/Missing/v", 500, Error("RegOpenKeyEx", 2)},
      {"HKEY_CURRENT_USER/Software/Zemba/missing", 500, Error("RegQueryValueEx", 2)},
      {"HKEY_CURRENT_USER/Software/Zemba/v=", 400, Error("no value  in uri")},
      {"HKEY_CURRENT_USER/x=1", 400, Error("root of key not understood")},
      {"HKEY_CURRENT_USER//v=1", 400, Error("no subkey in uri")},
      {"HKEY_CURRENT_USER/Software/New/=1", 400, Error("no valuename in uri")},
  };
  for (const auto& c : cases) {
    Answer a = Value(c.key);
    EXPECT_EQ(a.status, c.status) << c.key;
    EXPECT_EQ(a.body, c.body) << c.key;
  }
  // The write checks came before any registry call: nothing was created.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\New", 0, KEY_QUERY_VALUE, &key), 2);
}

TEST_F(RegistryRequests, CorruptStoreIsAnErrorNotAnOverwrite) {
#ifdef _WIN32
  GTEST_SKIP() << "the store's files are Linux's; Windows keeps its registry itself";
#endif
  fs::create_directories(dir_.path() / "lumen");
  const std::string corrupt = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\S]\nv=1\n";
  std::ofstream(dir_.path() / "lumen" / "HKEY_CURRENT_USER.reg") << corrupt;
  EXPECT_EQ(Value("HKEY_CURRENT_USER/S/v").body, Error("RegOpenKeyEx", 1009));
  EXPECT_EQ(Value("HKEY_CURRENT_USER/S/v=2").body, Error("RegCreateKeyEx", 1009));
  std::ifstream in(dir_.path() / "lumen" / "HKEY_CURRENT_USER.reg");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, corrupt);
}

TEST_F(RegistryRequests, StartPageRedirectsToTheConfiguredAddress) {
  // Nothing configured: an empty answer, which goes on to the network.
  Answer none = Get("http://start.example/x/StartPage.html?lang=en");
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(none.hasBody);
  EXPECT_TRUE(none.location.empty());

  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", REG_SZ,
        Text(L"http://127.0.0.1:9/StartPage.html"));
  for (const char* url : {"http://start.example/x/StartPage.html?lang=en",
                          "http://other/StartPageXhtml", "http://127.0.0.1:9/StartPage.html"}) {
    Answer a = Get(url);
    EXPECT_EQ(a.status, 307) << url;
    EXPECT_FALSE(a.hasBody) << url;
    EXPECT_EQ(a.location, L"http://127.0.0.1:9/StartPage.html") << url;
  }
  // A bridge route whose capture holds the name is not the start page.
  EXPECT_NE(Get("http://localhost/ferrolinksvc/file/exists/x/StartPage.html").status, 307);

  // Values that cannot be used: other types, and an empty address (a redirect to itself).
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", REG_EXPAND_SZ,
        Text(L"http://127.0.0.1:9/x"));
  EXPECT_EQ(Get("http://h/StartPage.html").status, 0);
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", REG_SZ, Text(L""));
  EXPECT_EQ(Get("http://h/StartPage.html").status, 0);
}

}  // namespace

namespace {

#ifndef _WIN32
// A page's writes as a standard user makes them: in a child process that is not root (nobody,
// when the test runs as root). Returns the child's exit status: the number of failed checks.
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
#endif

TEST_F(RegistryRequests, APageCannotChangeMachineWideSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "a standard user is made here by switching the uid; Windows' own access lists "
                  "keep such a user out of HKEY_LOCAL_MACHINE";
#else
  // The machine's root as an installation leaves it: an administrator set the start page.
  const fs::path machine = dir_.path() / "machine";
  env_.Set("LUMEN_MACHINE_REGISTRY", machine.string());
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", REG_SZ,
        Text(L"http://127.0.0.1:9/StartPage.html"));
  if (geteuid() != 0) fs::permissions(machine, fs::perms::owner_write, fs::perm_options::remove);
  // The page's own root must be the child's to write.
  const fs::path user = dir_.path() / "user";
  fs::create_directories(user);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  }
  fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  const std::string before = ReadFile(machine / "HKEY_LOCAL_MACHINE.reg");

  EXPECT_EQ(AsStandardUser([&] {
              ::setenv("XDG_CONFIG_HOME", user.c_str(), 1);
              int failures = 0;
              for (const char* url : {"HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLDriveLetter=/dev/null",
                                      "HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage=http://evil/",
                                      "HKEY_LOCAL_MACHINE/SOFTWARE/New/Key/V=1"}) {
                const Answer a = Value(url);
                failures += a.status != 500;
                failures += a.body != Error("RegCreateKeyEx", 5);
              }
              // Reading stays everyone's right, and the user's own root is the user's.
              failures += Value("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage").body !=
                          Read("HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage",
                               "http://127.0.0.1:9/StartPage.html");
              failures += Value("HKEY_CURRENT_USER/Software/Zemba/Mine=1").body != kStored;
              return failures;
            }),
            0);
  EXPECT_EQ(ReadFile(machine / "HKEY_LOCAL_MACHINE.reg"), before);
#endif
}

TEST_F(RegistryRequests, KeysDeeperOrLongerThanWindowsAllowsAreRefused) {
  // Wine keeps keys of any name length and depth: there the keys past Windows' bounds are the
  // registry's to take, and only those inside them are checked.
#ifdef _WIN32
  const bool bounded = !UnderWine();
#else
  const bool bounded = true;
#endif
  std::string deep = "HKEY_CURRENT_USER";
  for (int i = 0; i < 600; ++i) deep += "/a";
  if (bounded) {
    const Answer tooDeep = Value(deep + "/V=1");
    EXPECT_EQ(tooDeep.status, 500);
    EXPECT_EQ(tooDeep.body, Error("RegCreateKeyEx", 87));
    const Answer tooLong = Value("HKEY_CURRENT_USER/Software/" + std::string(256, 'k') + "/V=1");
    EXPECT_EQ(tooLong.status, 500);
    EXPECT_EQ(tooLong.body, Error("RegCreateKeyEx", 87));
#ifdef _WIN32
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\" + std::wstring(256, L'k')));
#else
    EXPECT_FALSE(fs::exists(dir_.path() / "lumen" / "HKEY_CURRENT_USER.reg"));
#endif
  }
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/" + std::string(255, 'k') + "/V=1").body, kStored);
  // The depth's bound, one level either side.
  std::string levels;
  for (int i = 0; i < 512; ++i) levels += "/a";
  EXPECT_EQ(Value("HKEY_CURRENT_USER" + levels + "/V=1").body, kStored);
  if (bounded) {
    EXPECT_EQ(Value("HKEY_CURRENT_USER" + levels + "/a/V=1").body, Error("RegCreateKeyEx", 87));
  }
}

// A hostile page writes a new 510-level key again and again: each holds its whole path on each
// of its 510 lines, so every write adds about a quarter of a mebibyte. The root stops at the
// page's allowance (a quarter of its budget), the writes past it are refused with the registry's
// quota code, and the bridge keeps answering.
TEST_F(RegistryRequests, APageFillingTheStoreWithDeepKeysStopsAtTheBudget) {
#ifdef _WIN32
  GTEST_SKIP() << "the budget is the Linux store's; Windows' registry has quotas of its own";
#endif
  std::string levels;
  for (int i = 1; i < 510; ++i) levels += "/a";
  const fs::path file = dir_.path() / "lumen" / "HKEY_CURRENT_USER.reg";
  int accepted = 0, refused = 0;
  for (int i = 0; i < 100; ++i) {
    const Answer a = Value("HKEY_CURRENT_USER/k" + std::to_string(i) + levels + "/V=1");
    if (a.status == 200) {
      EXPECT_EQ(refused, 0) << "write " << i << " accepted after a refusal";
      EXPECT_EQ(a.body, kStored);
      ++accepted;
    } else {
      EXPECT_EQ(a.status, 500) << i;
      EXPECT_TRUE(a.body == Error("RegCreateKeyEx", 613) || a.body == Error("RegSetValueEx", 613))
          << i << ": " << a.body;
      ++refused;
    }
    EXPECT_EQ(Get("http://localhost/ferrolinksvc/platform").status, 200) << i;
    ASSERT_LE(fs::file_size(file), RegistryPageAllowance()) << i;
  }
  EXPECT_GE(accepted, 3);
  EXPECT_GT(refused, 90);
  // What was accepted reads back, and can still be changed where that does not grow the root.
  const std::string first = "HKEY_CURRENT_USER/k0" + levels + "/V";
  EXPECT_EQ(Value(first).body, Read(first, "1"));
  EXPECT_EQ(Value(first + "=2").body, kStored);
  EXPECT_EQ(Value(first).body, Read(first, "2"));
}

}  // namespace

namespace {

#ifndef _WIN32
// The bytes of the user's roots together, as a page's allowance counts them.
std::size_t UserRootsBytes(const fs::path& folder) {
  std::size_t bytes = 0;
  for (const char* name : {"HKEY_CURRENT_USER.reg", "HKEY_CLASSES_ROOT.reg", "HKEY_USERS.reg"})
    if (fs::exists(folder / name)) bytes += fs::file_size(folder / name);
  return bytes;
}

// The store's files, by name.
std::map<std::string, std::string> StoreFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".reg") files[entry.path().filename()] = ReadFile(entry.path());
  return files;
}
#endif

// Whichever of the user's roots a page fills its allowance through, it is refused a byte more
// through every one of them, one byte past the allowance and not one byte before; what does not
// make a root bigger and every read still work, and the user's own `reg` and the program's
// settings in the machine's root still have room.
TEST_F(RegistryRequests, APageFillsItsAllowanceThroughAnyUserRootAndNoFurther) {
#ifdef _WIN32
  GTEST_SKIP() << "the allowance is the Linux store's; Windows' registry keeps its own limits";
#else
  const fs::path folder = dir_.path() / "lumen";
  // Small enough to fill with one request (the routes take URLs of up to 2083 characters).
  SetRegistryRootBudgetForTesting(1024 * kRegistryPageShare);
  const std::size_t allowance = RegistryPageAllowance();
  const std::string roots[] = {"HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"};
  for (const std::string& filler : roots) {
    fs::remove_all(folder);
    // What the user keeps in each root counts too.
    for (const std::string& root : roots)
      ASSERT_EQ(Value(root + "/Software/Zemba/Name=camera").body, kStored);
    const std::string fill = filler + "/Software/Page/fill";
    ASSERT_EQ(Value(fill + "=x").body, kStored);
    const std::size_t room = allowance - UserRootsBytes(folder);
    const auto before = StoreFiles(folder);
    EXPECT_EQ(Value(fill + "=x" + std::string(room + 1, 'x')).body, Error("RegSetValueEx", 613))
        << filler;
    EXPECT_EQ(StoreFiles(folder), before) << filler;
    EXPECT_EQ(Value(fill + "=x" + std::string(room, 'x')).body, kStored) << filler;
    EXPECT_EQ(UserRootsBytes(folder), allowance) << filler;
    for (const std::string& root : roots) {
      EXPECT_EQ(Value(root + "/Software/Zemba/More=1").body, Error("RegSetValueEx", 613))
          << filler << " then " << root;
      EXPECT_EQ(Value(root + "/Software/New/v=1").body, Error("RegCreateKeyEx", 613))
          << filler << " then " << root;
      EXPECT_EQ(Value(root + "/Software/Zemba/Name=camerb").body, kStored) << root;
      EXPECT_EQ(Value(root + "/Software/Zemba/Name").body,
                Read(root + "/Software/Zemba/Name", "camerb"))
          << root;
    }
    EXPECT_EQ(UserRootsBytes(folder), allowance) << filler;
    for (const char* root : {"HKCU", "HKCR", "HKU"})
      EXPECT_EQ(RunRegCommand({"add", std::string(root) + "\\Software\\User", "v", "REG_SZ",
                               std::string(allowance, 'u')}),
                0)
          << filler << " then " << root;
    EXPECT_EQ(RunRegCommand({"add", "HKLM\\SOFTWARE\\Zemba", "FLStartPage", "REG_SZ",
                             "http://127.0.0.1:9/StartPage.html"}),
              0);
    EXPECT_EQ(Get("http://h/StartPage.html").location, L"http://127.0.0.1:9/StartPage.html");
  }
#endif
}

// A hostile page's keys, value names and texts: whatever they hold, a write lands in the root
// the key starts with, under names that are the key's own text (a zero ends a name, as for the
// registry's W calls), or writes no value at all; the machine's root is never reached from
// another, and every file still reads.
TEST_F(RegistryRequests, HostileNamesLandInTheirOwnRootOrNowhere) {
#ifdef _WIN32
  GTEST_SKIP() << "the cases compare the store's files, which are Linux's";
#else
  using namespace std::string_literals;
  const fs::path folder = dir_.path() / "lumen";
  Store(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zemba", L"FLStartPage", REG_SZ,
        Text(L"http://127.0.0.1:9/StartPage.html"));
  const std::string machine = ReadFile(folder / "HKEY_LOCAL_MACHINE.reg");
  struct Case {
    std::wstring key;   // after "registry/value/", the value included
    std::string body;
    HKEY root;          // where the value lands; null: nowhere
    std::wstring sub, name;
    DWORD type;
  } cases[] = {
      // Dots are names like any other, and a root's name below another root is a key's name.
      {L"HKEY_CURRENT_USER/Software/../../HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage=http://evil/",
       kStored, HKEY_CURRENT_USER, L"Software\\..\\..\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba",
       L"FLStartPage", REG_SZ},
      {L"HKEY_USERS/HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage=1", kStored, HKEY_USERS,
       L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba", L"FLStartPage", REG_DWORD},
      {L"HKEY_CLASSES_ROOT/..\\..\\HKEY_CURRENT_USER/v=1", kStored, HKEY_CLASSES_ROOT,
       L"..\\..\\HKEY_CURRENT_USER", L"v", REG_DWORD},
      // Backslashes are level separators: a run of them, or one in front, makes an empty level;
      // one at the end only ends the key.
      {L"HKEY_CURRENT_USER/Software\\\\x/v=1", Error("RegCreateKeyEx", 87), nullptr, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software/\\\\\\/v=1", Error("RegCreateKeyEx", 87), nullptr, L"", L"", 0},
      {L"HKEY_CURRENT_USER/\\Software/v=1", Error("RegCreateKeyEx", 87), nullptr, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software\\/v=1", kStored, HKEY_CURRENT_USER, L"Software", L"v", REG_DWORD},
      // Line breaks cannot start lines of their own in the file: refused in a key, refused in a
      // value's name, kept inside a value's text.
      {L"HKEY_CURRENT_USER/Software/a\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]/v=1",
       Error("RegCreateKeyEx", 87), nullptr, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software/Zemba/v\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\n\"FLStartPage=x",
       Error("RegSetValueEx", 87), nullptr, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software/Zemba/t=x\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zemba]\r\n@", kStored,
       HKEY_CURRENT_USER, L"Software\\Zemba", L"t", REG_SZ},
      // Quotes, backslashes and escapes other than "%20" are a value name's own characters.
      {L"HKEY_CURRENT_USER/Software/Zemba/a\"b\\c%00%0A%22=x", kStored, HKEY_CURRENT_USER,
       L"Software\\Zemba", L"a\"b\\c%00%0A%22", REG_SZ},
      {L"HKEY_CURRENT_USER/Software/%00/v=1", kStored, HKEY_CURRENT_USER, L"Software\\%00", L"v",
       REG_DWORD},
      // A zero ends a name, as it does for the registry's W calls: in the same root.
      {L"HKEY_CURRENT_USER/Software/Zemba/n\0x=1"s, kStored, HKEY_CURRENT_USER, L"Software\\Zemba",
       L"n", REG_DWORD},
      {L"HKEY_CURRENT_USER/Software/z\0/../HKEY_LOCAL_MACHINE/v=1"s, kStored, HKEY_CURRENT_USER,
       L"Software\\z", L"v", REG_DWORD},
      // Half a surrogate pair or a number past Unicode in a name or a text: stored (the file
      // holds U+FFFD in its place), and the file still reads.
      {L"HKEY_CURRENT_USER/Software/s\xD800s/v=1", kStored, HKEY_CURRENT_USER, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software/Zemba/s\xDC00s=1", kStored, HKEY_CURRENT_USER, L"", L"", 0},
      {L"HKEY_CURRENT_USER/Software/Zemba/w=s\x110000s", kStored, HKEY_CURRENT_USER, L"", L"", 0},
      // Characters beyond ASCII, of the first plane and beyond it, kept as they are.
      {L"HKEY_CURRENT_USER/Software/Cam\u00e9ra \U0001F4F7/Gr\u00fc\u00dfe=\u00fcber", kStored,
       HKEY_CURRENT_USER, L"Software\\Cam\u00e9ra \U0001F4F7", L"Gr\u00fc\u00dfe", REG_SZ},
  };
  for (const auto& c : cases) {
    const std::string shown = lumen::text::WideToUtf8(c.key.substr(0, 120));
    // Every file reads; how many values they hold.
    auto values = [&] {
      std::size_t count = 0;
      for (const auto& [name, bytes] : StoreFiles(folder)) {
        RegFileDocument document;
        std::string error;
        EXPECT_TRUE(ParseRegFile(bytes, name, document, error)) << shown << ": " << error;
        for (const auto& key : document.keys) count += key.values.size();
      }
      return count;
    };
    const std::size_t before = values();
    const Answer a = WideValue(c.key);
    EXPECT_EQ(a.body, c.body) << shown;
    if (c.root) {
      if (!c.sub.empty()) {
        EXPECT_EQ(TypeOf(c.root, c.sub.c_str(), c.name.c_str()), c.type) << shown;
      }
    } else {
      EXPECT_EQ(values(), before) << shown;  // a refused write may leave the key it opened
    }
    EXPECT_EQ(ReadFile(folder / "HKEY_LOCAL_MACHINE.reg"), machine) << shown;
  }
  // What was stored under such names reads back under them.
  EXPECT_EQ(Value("HKEY_CURRENT_USER/Software/../../HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage").body,
            Read("HKEY_CURRENT_USER/Software/../../HKEY_LOCAL_MACHINE/SOFTWARE/Zemba/FLStartPage",
                 "http://evil/"));
  EXPECT_EQ(WideValue(L"HKEY_CURRENT_USER/Software/Cam\u00e9ra \U0001F4F7/Gr\u00fc\u00dfe").body,
            Read("HKEY_CURRENT_USER/Software/Cam\xC3\xA9ra \xF0\x9F\x93\xB7/Gr\xC3\xBC\xC3\x9F"
                 "e", "\xC3\xBC" "ber"));
#endif
}

}  // namespace
