#include "win/sys/shell_execute.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text/utf.h"
#include "tests/win/sys/test_opener.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// The platform's ShellExecute is a macro for its A or W form; here the name is the fixture's.
#undef ShellExecute
#else
#include <sys/stat.h>

#include "tests/win/sys/temp_env.h"
#endif

namespace lumen::win {
namespace {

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

namespace fs = std::filesystem;

#ifdef _WIN32

// This test program is its own opener (tests/win/sys/test_opener_win32.cpp): started with
// OPENER_RECORD set, it records its process id and its arguments and then either ends at once
// with OPENER_EXIT or waits (at most a minute) for the file OPENER_HOLD to appear, before any
// test runs.
fs::path PathOf(const std::string& utf8) { return fs::path(text::Utf8ToWide(utf8)); }
std::string Utf8Of(const fs::path& path) { return text::WideToUtf8(path.wstring()); }

void SetEnv(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

// The processes this process has started that still run or are still held.
std::vector<DWORD> ChildProcesses() {
  std::vector<DWORD> children;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) children.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return children;
}

bool GoneWithin(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool gone = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
}

class ShellExecute : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, base);
    dir_ = fs::path(base) / ("lumen-shell-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
    record_ = Utf8Of(dir_ / "record");
    hold_ = Utf8Of(dir_ / "release");
    SetEnv("LUMEN_OPENER", testing_support::OpenerProgram(dir_));
    SetEnv("OPENER_RECORD", record_);
    SetEnv("OPENER_HOLD", hold_);
    SetEnv("OPENER_EXIT", "");
  }
  void TearDown() override {
    std::ofstream(PathOf(hold_)).flush();
    if (const DWORD pid = OpenerPid(false)) GoneWithin(pid, std::chrono::seconds(10));
    for (const char* name : {"LUMEN_OPENER", "OPENER_RECORD", "OPENER_HOLD", "OPENER_EXIT"}) SetEnv(name, "");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The opener's recorded argument count and arguments, waiting for it to write them.
  std::string Recorded() { return testing_support::ReadRecord(PathOf(record_)); }
  DWORD OpenerPid(bool wait = true) {
    if (wait) Recorded();
    DWORD pid = 0;
    std::ifstream(PathOf(record_ + ".pid")) >> pid;
    return pid;
  }

  fs::path dir_;
  std::string record_, hold_;
};

TEST_F(ShellExecute, PassesAUrlAsOneUntouchedArgumentAndReportsStillActive) {
  const std::string url = "http://127.0.0.1:9/a b;\"q\"\\\\\"x\\&x=%41|^<>' end\\";
  EXPECT_EQ(ShellExecuteOpen(text::Utf8ToWide(url)), kStillActive);
  EXPECT_EQ(Recorded(), "1\n" + url + "\n");
  const DWORD pid = OpenerPid();
  ASSERT_GT(pid, 0u);
  std::ofstream(PathOf(hold_)).flush();
  EXPECT_TRUE(GoneWithin(pid, std::chrono::seconds(10)));
}

TEST_F(ShellExecute, OpensExistingLocalPaths) {
  const fs::path document = dir_ / L"my fil\u00e9.txt";
  std::ofstream(document) << "x";
  EXPECT_EQ(ShellExecuteOpen(document.wstring()), kStillActive);
  EXPECT_EQ(Recorded(), "1\n" + Utf8Of(document) + "\n");
}

TEST_F(ShellExecute, ALocalPathThatLooksLikeAnOptionStaysAPath) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  std::ofstream("--help") << "x";
  const uint32_t result = ShellExecuteOpen(L"--help");
  fs::current_path(previous);
  EXPECT_EQ(result, kStillActive);
  EXPECT_EQ(Recorded(), "1\n.\\--help\n");
}

TEST_F(ShellExecute, AMissingLocalPathIsFileNotFoundAndStartsNothing) {
  ASSERT_EQ(ChildProcesses(), std::vector<DWORD>{});
  for (const std::wstring& path : {std::wstring(L"C:\\no\\such\\file.exe"), std::wstring(L""),
                                  (dir_ / "missing.txt").wstring()}) {
    EXPECT_EQ(ShellExecuteOpen(path), kErrorFileNotFound);
    EXPECT_EQ(ChildProcesses(), std::vector<DWORD>{}) << text::WideToUtf8(path);
  }
  // The same check sees an opener that is started.
  EXPECT_EQ(ShellExecuteOpen(L"http://127.0.0.1/"), kStillActive);
  EXPECT_EQ(ChildProcesses(), std::vector<DWORD>{OpenerPid()});
  EXPECT_EQ(Recorded(), "1\nhttp://127.0.0.1/\n");
}

// A file that is no program is not refused on Windows but opened by its own association, so
// only the missing opener is a case here.
TEST_F(ShellExecute, AnOpenerThatCannotStartReportsTheSystemError) {
  SetEnv("LUMEN_OPENER", Utf8Of(dir_ / "no-such-opener.exe"));
  EXPECT_EQ(ShellExecuteOpen(L"http://127.0.0.1/"), kErrorFileNotFound);
  EXPECT_FALSE(fs::exists(PathOf(record_)));
}

TEST_F(ShellExecute, AnOpenerThatAlreadyEndedReportsItsExitCode) {
  SetEnv("OPENER_HOLD", "");
  SetEnv("OPENER_EXIT", "3");
  // The result is read without waiting, so a fast opener may still be running at that moment.
  const uint32_t result = ShellExecuteOpen(L"mailto:someone@example.invalid");
  EXPECT_TRUE(result == 3 || result == kStillActive) << result;
  EXPECT_TRUE(GoneWithin(OpenerPid(), std::chrono::seconds(10)));
}

// Without an opener the shell opens the target itself: a program is run, with no arguments.
TEST_F(ShellExecute, WithoutAnOpenerTheShellOpensTheTarget) {
  SetEnv("LUMEN_OPENER", "");
  EXPECT_EQ(ShellExecuteOpen(text::Utf8ToWide(testing_support::OpenerProgram(dir_))), kStillActive);
  EXPECT_EQ(Recorded(), "0\n");
}

// The Linux opener below is a shell script, and the process table is /proc.
#else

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
  std::string Recorded() { return testing_support::ReadRecord(record_); }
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

#endif  // _WIN32

}  // namespace
}  // namespace lumen::win
