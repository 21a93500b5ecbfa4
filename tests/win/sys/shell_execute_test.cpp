#include "win/sys/shell_execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/sys/opener_script.h"
#include "tests/win/sys/temp_env.h"

namespace lumen::win {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvOverride;
using testing_support::TempDir;

class ShellExecute : public testing::Test {
 protected:
  void SetUp() override {
    record_ = dir_.str() + "/record";
    hold_ = dir_.str() + "/release";
    env_.Set("LUMEN_OPENER", testing_support::WriteOpenerScript(dir_.path()));
    env_.Set("OPENER_RECORD", record_);
    env_.Set("OPENER_HOLD", hold_);
    env_.Unset("OPENER_EXIT");
  }
  void TearDown() override { testing_support::ReleaseOpener(hold_, record_); }

  // The opener's recorded argument count and arguments, waiting for it to write them.
  std::string Recorded() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream file(record_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  pid_t OpenerPid() {
    Recorded();
    pid_t pid = 0;
    std::ifstream(record_ + ".pid") >> pid;
    return pid;
  }
  TempDir dir_;
  EnvOverride env_;
  std::string record_, hold_;
};

TEST_F(ShellExecute, PassesAUrlAsOneUntouchedArgumentAndReportsStillActive) {
  const std::string url = "http://127.0.0.1:9/a b;$(touch " + dir_.str() + "/pwned)&x=`id`|'\"%41";
  EXPECT_EQ(ShellExecuteOpen(text::Utf8ToWide(url)), kStillActive);
  EXPECT_EQ(Recorded(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));

  const pid_t pid = OpenerPid();
  ASSERT_GT(pid, 0);
  std::ofstream(hold_).flush();
  EXPECT_TRUE(testing_support::GoneWithin(pid, std::chrono::seconds(10))) << "the finished opener was not reaped";
}

TEST_F(ShellExecute, OpensExistingLocalPaths) {
  const fs::path document = dir_.path() / "my file.txt";
  std::ofstream(document) << "x";
  EXPECT_EQ(ShellExecuteOpen(text::Utf8ToWide(document.string())), kStillActive);
  EXPECT_EQ(Recorded(), "1\n" + document.string() + "\n");
}

TEST_F(ShellExecute, ALocalPathThatLooksLikeAnOptionStaysAPath) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  std::ofstream("--help") << "x";
  const uint32_t result = ShellExecuteOpen(L"--help");
  fs::current_path(previous);
  EXPECT_EQ(result, kStillActive);
  EXPECT_EQ(Recorded(), "1\n./--help\n");
}

TEST_F(ShellExecute, AMissingLocalPathIsFileNotFoundAndStartsNothing) {
  ASSERT_EQ(testing_support::ChildProcesses(), std::vector<pid_t>{});
  for (const std::wstring& path : {std::wstring(L"/no/such/file.exe"), std::wstring(L""),
                                  text::Utf8ToWide(dir_.str() + "/missing.txt")}) {
    EXPECT_EQ(ShellExecuteOpen(path), kErrorFileNotFound);
    EXPECT_EQ(testing_support::ChildProcesses(), std::vector<pid_t>{}) << text::WideToUtf8(path);
  }
  // The same check sees an opener that is started.
  EXPECT_EQ(ShellExecuteOpen(L"http://127.0.0.1/"), kStillActive);
  EXPECT_EQ(testing_support::ChildProcesses(), std::vector<pid_t>{OpenerPid()});
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1/\n");
}

TEST_F(ShellExecute, AnOpenerThatCannotStartReportsTheSystemError) {
  env_.Set("LUMEN_OPENER", dir_.str() + "/no-such-opener");
  EXPECT_EQ(ShellExecuteOpen(L"http://127.0.0.1/"), kErrorFileNotFound);
  const std::string not_executable = dir_.str() + "/plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  env_.Set("LUMEN_OPENER", not_executable);
  EXPECT_EQ(ShellExecuteOpen(L"http://127.0.0.1/"), kErrorAccessDenied);
}

TEST_F(ShellExecute, AnOpenerThatAlreadyEndedReportsItsExitCode) {
  env_.Unset("OPENER_HOLD");
  env_.Set("OPENER_EXIT", "3");
  // The result is read without waiting, so a fast opener may still be running at that moment.
  const uint32_t result = ShellExecuteOpen(L"mailto:someone@example.invalid");
  EXPECT_TRUE(result == 3 || result == kStillActive) << result;
  EXPECT_TRUE(testing_support::GoneWithin(OpenerPid(), std::chrono::seconds(10)));
}

TEST(UrlScheme, TellsUrlsFromPaths) {
  const struct {
    const wchar_t* text;
    bool url;
  } cases[] = {
      {L"http://x", true}, {L"https:", true}, {L"mailto:a@b", true}, {L"x-scheme+1.a:rest", true},
      {L"C:\\x", false},   {L"c:/x", false},  {L"/abs/path", false}, {L"rel/a:b", false},
      {L"1http://x", false}, {L":x", false}, {L"", false},           {L"name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasUrlScheme(c.text), c.url) << text::WideToUtf8(c.text);
}

}  // namespace
}  // namespace lumen::win
