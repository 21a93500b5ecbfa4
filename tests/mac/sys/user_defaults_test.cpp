#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mac/sys/property_list.h"
#include "mac/sys/user_defaults.h"

extern char** environ;
namespace fs = std::filesystem;

namespace lumen::mac {
namespace {

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumen-mac-defaults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    file_ = root_ / "config/lumenmac/com.zemba.Ferrolink.plist";
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Run {
    int status;
    std::string out, err;
  };
  // Starts `lumenmac defaults ...` and returns its pid; its output goes to files named by `tag`.
  pid_t Start(const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> all = {LUMEN_BIN_DIR "/lumenmac", "defaults"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (root_ / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Run Finish(pid_t pid, const std::string& tag) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, Slurp(root_ / (tag + ".out")), Slurp(root_ / (tag + ".err"))};
  }
  Run Defaults(const std::vector<std::string>& args) { return Finish(Start(args, "run"), "run"); }

  fs::path root_, file_;
};

TEST_F(DefaultsTest, WriteReadDeleteInTheMannerOfTheMacCommand) {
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
    if (s.status != 0) {
      EXPECT_FALSE(r.err.empty()) << what;
    }
  }
  EXPECT_NE(Defaults({"read", "Missing"}).err.find("(com.zemba.Ferrolink, Missing) does not exist"), std::string::npos);

  // The file keeps the types apart and is read by the library at call time.
  auto stored = PropertyListFromData(Slurp(file_));
  ASSERT_TRUE(stored && stored->IsDictionary());
  EXPECT_TRUE(stored->AsDictionary().Find("EnableDebugLogging")->IsBoolean());
  EXPECT_TRUE(UserDefaults::Standard().BoolForKey("EnableDebugLogging"));
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("OverrideSupportAutoRestart"));
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("Absent"));
  EXPECT_EQ(UserDefaults::Standard().StringForKey("StartPageUrl"), "http://127.0.0.1:8080/StartPage.html?a=b c");
  ASSERT_EQ(Defaults({"write", "EnableDebugLogging", "-bool", "no"}).status, 0);
  EXPECT_FALSE(UserDefaults::Standard().BoolForKey("EnableDebugLogging"));

  EXPECT_EQ(Defaults({"delete"}).status, 0);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(Defaults({"delete"}).status, 1);
}

TEST_F(DefaultsTest, ReadsABinaryFileAndNeverOverwritesACorruptOne) {
  fs::create_directories(file_.parent_path());
  auto binary = PropertyListData(Value(Dictionary{{"StartPageUrl", "http://127.0.0.1/x"}}), PropertyListFormat::kBinary);
  ASSERT_TRUE(binary);
  std::ofstream(file_, std::ios::binary) << *binary;
  EXPECT_EQ(Defaults({"read", "StartPageUrl"}).out, "http://127.0.0.1/x\n");
  EXPECT_EQ(UserDefaults::Standard().StringForKey("StartPageUrl"), "http://127.0.0.1/x");

  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "not a property list";
  Run r = Defaults({"write", "StartPageUrl", "http://127.0.0.1/y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(file_.string()), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(file_), "not a property list");
  EXPECT_FALSE(UserDefaults::Standard().StringForKey("StartPageUrl"));
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
  constexpr int kWriters = 16;
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i)
    pids.push_back(Start({"write", "Key" + std::to_string(i), "-int", std::to_string(i)}, "w" + std::to_string(i)));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(Finish(pids[i], "w" + std::to_string(i)).status, 0);
  Dictionary all;
  ASSERT_EQ(UserDefaults::Standard().Load(all, nullptr), UserDefaults::Status::kOk);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    const Value* v = all.Find("Key" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->AsInteger(), i);
  }
}

}  // namespace
}  // namespace lumen::mac
