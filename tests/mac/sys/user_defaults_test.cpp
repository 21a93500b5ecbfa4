/*
 * Exercises the lumenmac defaults command and the UserDefaults library against one scratch home.
 * The command runs as a real child process through posix_spawn, and each test checks its exit
 * status and captured output. Start and Finish split a run so several children can be in flight at
 * once, while Defaults runs one to completion. Each child's stdout and stderr go to files under
 * the scratch root named by a tag and are read back after waitpid. The stored file is then checked
 * three ways: byte for byte, through the library, and through Python's plistlib.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "mac/sys/property_list.h"
#include "mac/sys/user_defaults.h"
#include "tests/mac/scratch_home.h"

// Passed unchanged to every child, so it inherits the scratch home that SetUp installs.
extern char** environ;
namespace fs = std::filesystem;

namespace lumen::mac {
namespace {

using testing_support::Slurp;

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // UseScratchHome must run before any child or library call so both resolve the defaults file
    // under root_; file_ is where that file is expected to land.
    root_ = testing_support::MakeScratchRoot("mac-defaults");
    ASSERT_FALSE(root_.empty());
    testing_support::UseScratchHome(root_);
    file_ = root_ / "config/lumenmac/com.zemba.Ferrolink.plist";
  }
  // Removing the whole root also discards every run's output files and any .unreadable copies.
  void TearDown() override { fs::remove_all(root_); }

  struct Run {
    // The child's exit code, or -1 when it did not exit normally, which no step expects.
    int status;
    std::string out, err;
  };
  // Starts `lumenmac defaults ...` and returns its pid; its output goes to files named by `tag`.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag) {
    // argv[0] doubles as the path posix_spawn runs; unlike posix_spawnp it does not search PATH,
    // so the full build path is needed.
    std::vector<std::string> all = {LUMEN_BIN_DIR "/lumenmac", "defaults"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into `all`, which is complete before this loop and is not resized
    // while the spawn uses them.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC makes a reused tag overwrite the previous run's output, which Defaults relies on by
    // always passing "run".
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // A failed spawn is recorded as a test failure, but the function still returns pid.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Run Finish(pid_t pid, const std::string& tag) {
    int ws = 0;
    // Blocking until this child exits guarantees its output files are complete before they are
    // read.
    waitpid(pid, &ws, 0);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, Slurp(root_ / (tag + ".out")), Slurp(root_ / (tag + ".err"))};
  }
  Run Defaults(const std::vector<std::string>& args) { return Finish(Start(args, "run"), "run"); }

  fs::path root_, file_;
};

TEST_F(DefaultsTest, WriteReadDeleteInTheMannerOfTheMacCommand) {
  // Steps share one file and run in order, so each sees earlier writes: the first bare read fails
  // because no file exists yet. A value with no type flag is stored as a string, and -string
  // stores the text "-bool" as a string rather than taking it as a flag. The whole-domain read
  // lists keys in write order and quotes the URL but not -bool.
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
  } steps[] = {
      {{"read"}, 1, ""},
      {{"write", "EnableDebugLogging", "-bool", "YES"}, 0, ""},
      {{"write", "OverrideSupportAutoRestart", "-bool", "false"}, 0, ""},
      {{"write", "Count", "-int", "-42"}, 0, ""},
      {{"write", "StartPageUrl", "http://127.0.0.1:8080/StartPage.html?a=b c"}, 0, ""},
      {{"write", "OverrideModelDeviceString", "-string", "-bool"}, 0, ""},
      {{"read", "EnableDebugLogging"}, 0, "1\n"},
      {{"read", "OverrideSupportAutoRestart"}, 0, "0\n"},
      {{"read", "Count"}, 0, "-42\n"},
      {{"read", "StartPageUrl"}, 0, "http://127.0.0.1:8080/StartPage.html?a=b c\n"},
      {{"read", "OverrideModelDeviceString"}, 0, "-bool\n"},
      {{"read"}, 0,
       "{\n    EnableDebugLogging = 1;\n    OverrideSupportAutoRestart = 0;\n    Count = -42;\n"
       "    StartPageUrl = \"http://127.0.0.1:8080/StartPage.html?a=b c\";\n"
       "    OverrideModelDeviceString = -bool;\n}\n"},
      {{"write", "EnableDebugLogging", "-bool", "maybe"}, 1, ""},
      {{"write", "Count", "-int", "12x"}, 1, ""},
      {{"write", "OnlyKey"}, 1, ""},
      {{"read", "Missing"}, 1, ""},
      {{"delete", "Count"}, 0, ""},
      {{"delete", "Count"}, 1, ""},
      {{"read", "Count"}, 1, ""},
      {{"frobnicate"}, 1, ""},
  };
  for (const auto& s : steps) {
    Run r = Defaults(s.args);
    std::string what = ::testing::PrintToString(s.args);
    EXPECT_EQ(r.status, s.status) << what << r.err;
    EXPECT_EQ(r.out, s.out) << what;
    // Every failing step must also explain itself on stderr.
    if (s.status != 0) {
      EXPECT_FALSE(r.err.empty()) << what;
    }
  }
  // A missing key's message names the domain and key in parentheses, as the Mac command does.
  EXPECT_NE(Defaults({"read", "Missing"}).err.find("(com.zemba.Ferrolink, Missing) does not exist"), std::string::npos);

  // The file keeps the types apart and is read by the library at call time.
  auto stored = PropertyListFromData(Slurp(file_));
  ASSERT_TRUE(stored && stored->IsDictionary());
  // Read straight from the file, the YES written earlier is a boolean, not the integer 1 that read
  // printed.
  EXPECT_TRUE(stored->AsDictionary().Find("EnableDebugLogging")->IsBoolean());
  EXPECT_TRUE(UserDefaults::Standard().BoolForKey("EnableDebugLogging"));
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("OverrideSupportAutoRestart"));
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("Absent"));
  EXPECT_EQ(UserDefaults::Standard().StringForKey("StartPageUrl"), "http://127.0.0.1:8080/StartPage.html?a=b c");
  // Lowercase no is accepted as false, as YES was accepted as true.
  ASSERT_EQ(Defaults({"write", "EnableDebugLogging", "-bool", "no"}).status, 0);
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("EnableDebugLogging"));

  // Delete with no key removes the whole file, so a second one fails because nothing is left.
  EXPECT_EQ(Defaults({"delete"}).status, 0);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(Defaults({"delete"}).status, 1);
}

// Only an absolute XDG_CONFIG_HOME is used: a relative one would name a different file from
// every working folder.
TEST_F(DefaultsTest, TheFileIsUnderAnAbsoluteConfigHomeElseTheHomeFolder) {
  // The fallback folder is root_/home, the home the fixture's scratch setup provides.
  const std::string home = (root_ / "home").string();
  const struct {
    std::optional<std::string> config;
    std::string folder;
  } cases[] = {
      {"/etc/xdg-test", "/etc/xdg-test"},
      {"config", home + "/.config"},
      {"", home + "/.config"},
      {std::nullopt, home + "/.config"},
  };
  for (const auto& c : cases) {
    // setenv with overwrite 1 replaces the previous case's value; Path is asked anew each time, so
    // it sees each change.
    if (c.config) {
      ::setenv("XDG_CONFIG_HOME", c.config->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(UserDefaults::Standard().Path(), c.folder + "/lumenmac/com.zemba.Ferrolink.plist")
        << (c.config ? *c.config : "unset");
  }
}

TEST_F(DefaultsTest, ReadsABinaryFileAndKeepsAnUnreadableOneAside) {
  fs::create_directories(file_.parent_path());
  auto binary = PropertyListData(Value(Dictionary{{"StartPageUrl", "http://127.0.0.1/x"}}), PropertyListFormat::kBinary);
  ASSERT_TRUE(binary);
  // Raw bytes are written so that the command and the library must recognise the binary format
  // from the contents.
  std::ofstream(file_, std::ios::binary) << *binary;
  EXPECT_EQ(Defaults({"read", "StartPageUrl"}).out, "http://127.0.0.1/x\n");
  EXPECT_EQ(UserDefaults::Standard().StringForKey("StartPageUrl"), "http://127.0.0.1/x");

  // What cannot be read is kept beside the file, never replaced by a later copy, a log line
  // says so, and the domain starts again empty.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "not a property list";
  // The library alone reports nothing for an unreadable file.
  EXPECT_FALSE(UserDefaults::Standard().StringForKey("StartPageUrl"));
  // The move aside is seen here, during a command's write: stderr names the .unreadable-1 copy,
  // and the write then succeeds on an empty domain.
  Run r = Defaults({"write", "StartPageUrl", "http://127.0.0.1/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(file_.string() + ".unreadable-1"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(file_.string() + ".unreadable-1"), "not a property list");
  EXPECT_EQ(UserDefaults::Standard().StringForKey("StartPageUrl"), "http://127.0.0.1/y");
  Dictionary all;
  ASSERT_EQ(UserDefaults::Standard().Load(all, nullptr), UserDefaults::Status::kOk);
  // One key means nothing from the bad file survived; only the new write is present.
  EXPECT_EQ(all.size(), 1u);

  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "second bad file";
  UserDefaults::Standard().RecoverUnreadable();  // as lumenmac does at start
  EXPECT_EQ(Slurp(file_.string() + ".unreadable-1"), "not a property list");
  // With -1 already taken, the second bad file goes to -2, so the first copy is never overwritten.
  EXPECT_EQ(Slurp(file_.string() + ".unreadable-2"), "second bad file");
  ASSERT_EQ(UserDefaults::Standard().Load(all, nullptr), UserDefaults::Status::kOk);
  // Load replaces the contents of `all`, since the same dictionary that held one key now reports
  // zero.
  EXPECT_EQ(all.size(), 0u);
}

// What another property-list reader (Python's plistlib) makes of a file: the repr of what it
// loads, or "unreadable".
std::string PlistlibView(const fs::path& file) {
  // The Python program prints the repr of what it loads, or "unreadable" on any exception; print
  // adds the trailing newline the expectations include.
  const std::string command =
      "python3 -c 'import plistlib,sys\ntry: print(repr(plistlib.load(open(sys.argv[1],\"rb\"))))\n"
      "except Exception as e: print(\"unreadable\")' '" + file.string() + "'";
  std::string out;
  // If popen fails the result stays empty, which matches no expectation.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(DefaultsTest, EveryWrittenFileReadsTheSameInOtherReaders) {
  ASSERT_EQ(Defaults({"write", "Text", "a\rb\r\nc\td"}).status, 0);
  EXPECT_EQ(UserDefaults::Standard().StringForKey("Text"), "a\rb\r\nc\td");
  EXPECT_EQ(PlistlibView(file_), "{'Text': 'a\\rb\\r\\nc\\td'}\n");
  // The characters just inside each bound of what is refused below.
  ASSERT_EQ(Defaults({"write", "Text", " \x7F\xEF\xBF\xBD\xF4\x8F\xBF\xBF"}).status, 0);
  EXPECT_EQ(UserDefaults::Standard().StringForKey("Text"), " \x7F\xEF\xBF\xBD\xF4\x8F\xBF\xBF");
  // plistlib shows DEL and U+10FFFF as escapes, while U+FFFD is printed as raw bytes.
  EXPECT_EQ(PlistlibView(file_), "{'Text': ' \\x7f\xEF\xBF\xBD\\U0010ffff'}\n");

  // Values no property list can carry are refused, and the file is left as it was.
  const std::string before = Slurp(file_);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"write", "Bad", "a\x01" "b"},
           {"write", "Bad", "-string", "\x1b[0m"},
           {"write", "Bad", "caf\xE9"},          // not UTF-8
           {"write", "Bad", "\xEF\xBF\xBE"},     // U+FFFE
           {"write", "Bad", "\xEF\xBF\xBF"},     // U+FFFF
           {"write", "Bad", "a\x1F"},
           {"write", "Bad", "\xED\xA0\x80"},     // a surrogate
           {"write", "Bad", "\xC0\xAF"},         // an overlong "/"
           {"write", "Bad", "\xF4\x90\x80\x80"}, // past U+10FFFF
           {"write", "K\x02" "ey", "x"},
       }) {
    Run r = Defaults(args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("no property-list form"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(file_), before);

  // An integer above the signed range stays what it is when another key is written.
  const std::string big = "18446744073709551615";
  std::ofstream(file_, std::ios::trunc) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                           "<plist version=\"1.0\"><dict><key>Big</key><integer>" + big +
                                           "</integer><key>Small</key><integer>-1</integer>"
                                           "<key>Max</key><integer>9223372036854775807</integer></dict></plist>";
  EXPECT_EQ(Defaults({"read", "Big"}).out, big + "\n");
  // Writing another key rewrites the whole file. plistlib must then still see Big unchanged,
  // neither clamped nor turned into a real, with Other appended after the existing keys.
  ASSERT_EQ(Defaults({"write", "Other", "x"}).status, 0);
  EXPECT_EQ(PlistlibView(file_),
            "{'Big': " + big + ", 'Small': -1, 'Max': 9223372036854775807, 'Other': 'x'}\n");
  EXPECT_EQ(Defaults({"read", "Big"}).out, big + "\n");
  EXPECT_EQ(Defaults({"read", "Small"}).out, "-1\n");
}

// A binary property list of `levels` arrays, each holding the next.
std::string DeepBinaryPlist(int levels) {
  // Appends the low `bytes` bytes of v, most significant first.
  auto be = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string data = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    // Object i sits at this offset: an array marker followed by the 4-byte reference to object i +
    // 1.
    offsets.push_back(data.size());
    data += '\xA1';
    be(data, static_cast<std::uint64_t>(i + 1), 4);
  }
  // The innermost empty array is object `levels`, so there are levels + 1 objects. It lies
  // `levels` arrays below the root.
  offsets.push_back(data.size());
  data += '\xA0';
  // The offset table starts here, with one 4-byte offset per object.
  const std::uint64_t table = data.size();
  for (std::uint64_t o : offsets) be(data, o, 4);
  // The 32-byte trailer holds six unused bytes, offset and reference widths of 4, the object
  // count, top object 0 and the table's start. For example, levels 1 gives objects at 8 and 13 and
  // the table at 14.
  data += std::string(6, '\0');
  data += '\x04';
  data += '\x04';
  be(data, offsets.size(), 8);
  be(data, 0, 8);
  be(data, table, 8);
  return data;
}

TEST_F(DefaultsTest, FilesThatCrashedReadersAreUnreadableNotFatal) {
  fs::create_directories(file_.parent_path());
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  std::string deep = head + "<dict><key>K</key>";
  // 25000 nested arrays, far past the depth cap.
  for (int i = 0; i < 25000; ++i) deep += "<array>";
  for (int i = 0; i < 25000; ++i) deep += "</array>";
  deep += "</dict></plist>";
  // Binary files with a NUL inside a string and inside a key, as other writers produce them.
  auto binary = [&](const std::string& key, const std::string& value) {
    const fs::path f = root_ / "made.plist";
    const std::string command = "python3 -c 'import plistlib,sys\nopen(sys.argv[1],\"wb\").write("
                                "plistlib.dumps({\"" + key + "\": \"" + value + "\"}, fmt=plistlib.FMT_BINARY))' '" +
                                f.string() + "'";
    // system returns 0 only when Python wrote the file.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return Slurp(f);
  };
  const std::string cases[] = {
      head + "<dict><key>K</key><string>a" + std::string(1, '\0') + "b</string></dict></plist>",
      head + "<dict><key>K" + std::string(1, '\0') + "x</key><string>ab</string></dict></plist>",
      binary("K", "\\u00e9\\u0000b"),
      binary("K\\u00e9\\u0000x", "ab"),
      deep,
      DeepBinaryPlist(25000),
  };
  for (const std::string& bytes : cases) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << bytes;
    // Each case is refused outright rather than crashing the parser.
    EXPECT_FALSE(PropertyListFromData(bytes).has_value());
    Dictionary all;
    // The library reports kCorrupt, and the command fails with status 1 and names the file.
    EXPECT_EQ(UserDefaults::Standard().Load(all, nullptr), UserDefaults::Status::kCorrupt);
    Run r = Defaults({"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(file_.string()), std::string::npos) << r.err;
  }
  // Nesting up to the cap still reads.
  std::string fine = head + "<dict><key>K</key>";
  // 100 levels sits well under the 512 cap in both formats.
  for (int i = 0; i < 100; ++i) fine += "<array>";
  for (int i = 0; i < 100; ++i) fine += "</array>";
  fine += "</dict></plist>";
  EXPECT_TRUE(PropertyListFromData(fine).has_value());
  EXPECT_TRUE(PropertyListFromData(DeepBinaryPlist(100)).has_value());
}

// Nothing may lie more than 512 levels below the root, in either format, for the writer as for
// the reader; in XML, where the library would recurse before it could be stopped, no more than
// 512 elements may be open at once. Whatever was written reads back.
TEST(PropertyListDepth, FiveHundredTwelveLevelsBelowTheRootAndNotOneMore) {
  const auto xml = [](int open) {  // a dictionary holding open - 1 arrays, none of them empty
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>K</key>";
    for (int i = 1; i < open; ++i) text += "<array>";
    for (int i = 1; i < open; ++i) text += "</array>";
    return text + "</dict></plist>";
  };
  // The dict plus 511 arrays make 512 open elements; xml(513) makes one too many.
  EXPECT_TRUE(PropertyListFromData(xml(512)).has_value());
  EXPECT_FALSE(PropertyListFromData(xml(513)).has_value());
  EXPECT_TRUE(PropertyListFromData(DeepBinaryPlist(512)).has_value());  // the last array 512 below
  EXPECT_FALSE(PropertyListFromData(DeepBinaryPlist(513)).has_value());
  // A number 512 levels down, and an empty array there (which XML writes as one closed tag).
  Value number = 1, empty = Array{};
  for (int i = 0; i < 512; ++i) number = Array{number}, empty = Array{empty};
  for (auto format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    for (const Value& deepest : {number, empty}) {
      auto written = PropertyListData(deepest, format);
      ASSERT_TRUE(written);
      auto back = PropertyListFromData(*written);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, deepest);
      EXPECT_FALSE(PropertyListData(Array{deepest}, format));
    }
  }
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 16;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i)
    pids.push_back(Start({"write", "Key" + std::to_string(i), "-int", std::to_string(i)}, "w" + std::to_string(i)));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(Finish(pids[i], "w" + std::to_string(i)).status, 0);
  Dictionary all;
  ASSERT_EQ(UserDefaults::Standard().Load(all, nullptr), UserDefaults::Status::kOk);
  // Exactly 16 keys shows that no writer's update overwrote another's.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    const Value* v = all.Find("Key" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->AsInteger(), i);
  }
}

}  // namespace
}  // namespace lumen::mac
