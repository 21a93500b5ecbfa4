// The single-instance mutex across real processes, in a temporary runtime directory (on
// Windows, the system's named mutex).
#include "win/sys/named_mutex.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/os/executable_path.h"
#include "common/os/spawn.h"
#include "common/text/utf.h"

namespace lumen::win {
namespace {

// A name of this run's own, so that a test program left running elsewhere cannot interfere.
std::wstring TestName(const wchar_t* what) {
  return L"lumen-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

// This test program is also the other process: started with MUTEX_PROBE naming a mutex, it
// creates it and ends with its last error (its low byte); with MUTEX_HOLD naming a file as well,
// it creates that file once it holds the mutex and then waits to be ended (at most a minute).
const bool kActsAsOtherProcess = [] {
  const wchar_t* name = ::_wgetenv(L"MUTEX_PROBE");
  if (name == nullptr || name[0] == L'\0') return false;
  NamedMutex mutex = NamedMutex::Create(name);
  if (const wchar_t* hold = ::_wgetenv(L"MUTEX_HOLD"); hold != nullptr && hold[0] != L'\0') {
    if (mutex.owned()) ::CloseHandle(::CreateFileW(hold, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ::Sleep(60000);
  }
  ::ExitProcess(mutex.lastError() & 0xff);
  return true;
}();

// Starts this program as the other process for `name`, holding it when `hold` names a file.
pid_t StartOther(const std::wstring& name, const std::wstring& hold) {
  ::_wputenv_s(L"MUTEX_PROBE", name.c_str());
  ::_wputenv_s(L"MUTEX_HOLD", hold.c_str());
  const std::string self = os::ExecutablePath().value_or("");
  Result<pid_t> child = os::SpawnProgram(self, {self, "--gtest_list_tests"}, false);
  ::_wputenv_s(L"MUTEX_PROBE", L"");
  ::_wputenv_s(L"MUTEX_HOLD", L"");
  return child.ok() ? *child : 0;
}

// The mutex's last error as another process sees it.
int ErrorInOtherProcess(const std::wstring& name) {
  const pid_t child = StartOther(name, L"");
  if (child == 0) return -1;
  Result<unsigned long> code = os::WaitForProgram(child, std::chrono::seconds(30));
  return code.ok() ? static_cast<int>(*code) : -1;
}

TEST(NamedMutex, AnotherProcessSeesAlreadyExistsUntilTheFirstLetsGo) {
  const std::wstring name = TestName(L"process");
  {
    NamedMutex first = NamedMutex::Create(name);
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(ErrorInOtherProcess(name), static_cast<int>(kErrorAlreadyExists));
  }
  EXPECT_EQ(ErrorInOtherProcess(name), 0);
}

TEST(NamedMutex, HolderThatDiesReleasesIt) {
  const std::wstring name = TestName(L"dies");
  wchar_t base[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, base);
  const std::filesystem::path ready = std::filesystem::path(base) / (name + L".ready");
  std::filesystem::remove(ready);
  const pid_t holder = StartOther(name, ready.wstring());
  ASSERT_NE(holder, 0);
  for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) ::Sleep(10);
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the other process never held the mutex";
  std::filesystem::remove(ready);
  EXPECT_FALSE(NamedMutex::Create(name).owned());
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(holder));
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(::TerminateProcess(process, 9));
  ::CloseHandle(process);
  EXPECT_TRUE(os::WaitForProgram(holder, std::chrono::seconds(30)).ok());
  NamedMutex after = NamedMutex::Create(name);
  EXPECT_TRUE(after.owned());
}

// A second Create finds the first holder's mutex whether it comes from another process or from
// this one: the system answers by name.
TEST(NamedMutex, SecondHolderSeesAlreadyExistsUntilTheFirstLetsGo) {
  const std::wstring name = TestName(L"first");
  {
    NamedMutex first = NamedMutex::Create(name);
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(first.lastError(), 0u);
    EXPECT_EQ(first.path(), "lumen-test-" + std::to_string(::GetCurrentProcessId()) + "-first");

    NamedMutex second = NamedMutex::Create(name);
    EXPECT_FALSE(second.owned());
    EXPECT_EQ(second.lastError(), kErrorAlreadyExists);

    NamedMutex other = NamedMutex::Create(TestName(L"other"));
    EXPECT_TRUE(other.owned()) << "names are independent";

    // A move hands the mutex over; the moved-from one lets nothing go when it ends.
    NamedMutex moved = std::move(first);
    EXPECT_TRUE(moved.owned());
    EXPECT_EQ(NamedMutex::Create(name).lastError(), kErrorAlreadyExists);
  }
  NamedMutex after = NamedMutex::Create(name);
  EXPECT_TRUE(after.owned());
  EXPECT_EQ(after.lastError(), 0u);
}

// The end of its holder thread does not keep the mutex: it goes with its last handle.
TEST(NamedMutex, AMutexCreatedOnAnotherThreadGoesWithItsHolder) {
  const std::wstring name = TestName(L"thread");
  NamedMutex* held = nullptr;
  HANDLE thread = ::CreateThread(nullptr, 0, [](void* out) -> DWORD {
    *static_cast<NamedMutex**>(out) = new NamedMutex(NamedMutex::Create(TestName(L"thread")));
    return 0;
  }, &held, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  ::CloseHandle(thread);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->owned());
  EXPECT_EQ(NamedMutex::Create(name).lastError(), kErrorAlreadyExists);
  delete held;
  EXPECT_TRUE(NamedMutex::Create(name).owned());
}

TEST(NamedMutex, NoWindowIsAskedToShowItselfYet) {
  const std::wstring name = TestName(L"window");
  NamedMutex first = NamedMutex::Create(name);
  ASSERT_TRUE(first.owned());
  first.AnnounceWindow();
  NamedMutex second = NamedMutex::Create(name);
  ASSERT_FALSE(second.owned());
  EXPECT_FALSE(second.AskOwnerToShowWindow());
}

}  // namespace
}  // namespace lumen::win

#else
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lumen::win {
namespace {

const std::wstring kName = L"_!VELDMARKMUTEX!_";

class RuntimeDir {
 public:
  RuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumen-a.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> saved_;
};

// The mutex's last error as another process sees it.
int ErrorInOtherProcess() {
  pid_t pid = ::fork();
  if (pid == 0) {
    NamedMutex mutex = NamedMutex::Create(kName);
    ::_exit(static_cast<int>(mutex.lastError() & 0xff));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NamedMutex, SecondHolderSeesAlreadyExistsUntilTheFirstLetsGo) {
  RuntimeDir dir;
  {
    NamedMutex first = NamedMutex::Create(kName);
    ASSERT_TRUE(first.owned());
    EXPECT_EQ(first.lastError(), 0u);
    EXPECT_EQ(first.path(), dir.path() + "/_!VELDMARKMUTEX!_.lock");
    EXPECT_EQ(ErrorInOtherProcess(), static_cast<int>(kErrorAlreadyExists));

    NamedMutex other = NamedMutex::Create(L"AnotherName");
    EXPECT_TRUE(other.owned()) << "names are independent";
  }
  EXPECT_EQ(ErrorInOtherProcess(), 0);
}

TEST(NamedMutex, HolderThatDiesReleasesIt) {
  RuntimeDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    NamedMutex mutex = NamedMutex::Create(kName);
    char ok = mutex.owned() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  EXPECT_FALSE(NamedMutex::Create(kName).owned());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  NamedMutex after = NamedMutex::Create(kName);
  EXPECT_TRUE(after.owned());
  ::close(ready[0]);
  ::close(ready[1]);
}

// Sets or removes environment variables for one test and puts the old values back.
class Environment {
 public:
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(NamedMutex, WithoutRuntimeDirUsesAPrivateFolderUnderTmp) {
  Environment env;
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  env.Set("TMPDIR", std::nullopt);
  NamedMutex mutex = NamedMutex::Create(L"lumen-test-" + std::to_wstring(::getpid()));
  std::string dir = "/tmp/lumen-" + std::to_string(::geteuid());
  EXPECT_TRUE(mutex.owned()) << mutex.lastError();
  EXPECT_EQ(mutex.path().rfind(dir + "/", 0), 0u) << mutex.path();
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  std::filesystem::remove(mutex.path());
}

// The folder is the user's private temporary folder, held to its checks: a folder that group or
// others may use in any way, a link in its place or another user's folder gets no lock file.
TEST(NamedMutex, WithoutRuntimeDirAFolderOthersCouldReachIsRefused) {
  RuntimeDir root;  // here only a scratch folder to put TMPDIR in
  Environment env;
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  env.Set("TMPDIR", root.path());
  const std::string dir = root.path() + "/lumen-" + std::to_string(::geteuid());
  {
    NamedMutex mutex = NamedMutex::Create(kName);
    EXPECT_TRUE(mutex.owned()) << mutex.lastError();
    EXPECT_EQ(mutex.path(), dir + "/_!VELDMARKMUTEX!_.lock");
  }
  std::filesystem::remove(dir + "/_!VELDMARKMUTEX!_.lock");
  for (mode_t mode : {0750, 0705, 0701, 0710}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    NamedMutex mutex = NamedMutex::Create(kName);
    EXPECT_FALSE(mutex.owned()) << std::oct << mode;
    EXPECT_EQ(mutex.lastError(), kErrorAccessDenied) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  const std::string elsewhere = root.path() + "/elsewhere";
  std::filesystem::rename(dir, elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, dir);
  EXPECT_EQ(NamedMutex::Create(kName).lastError(), kErrorAccessDenied);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove(dir);

  if (::geteuid() == 0) {
    std::filesystem::rename(elsewhere, dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(NamedMutex::Create(kName).lastError(), kErrorAccessDenied);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}


// A second instance signals the owner only when the lock file names a live window program of
// ours: nothing announced, a planted process id, or an announcement a new owner has not made
// reach nobody (SIGUSR1 would end a process that does not take it).
TEST(NamedMutex, OnlyAnAnnouncedWindowProgramIsAskedToShowItself) {
  RuntimeDir dir;
  std::optional<NamedMutex> first = NamedMutex::Create(kName);
  ASSERT_TRUE(first->owned());
  NamedMutex second = NamedMutex::Create(kName);
  ASSERT_FALSE(second.owned());
  EXPECT_FALSE(second.AskOwnerToShowWindow()) << "the owner announced no window";

  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(bystander, 0);
  auto plant = [&](const std::string& text) {
    std::FILE* file = std::fopen(first->path().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
  };
  for (const std::string& text : {std::to_string(bystander) + "\n", std::to_string(bystander),
                                  std::string("-1\n"), std::string("1\n"), std::string("x\n")}) {
    plant(text);
    EXPECT_FALSE(second.AskOwnerToShowWindow()) << text;
  }
  // This test program is no window program either.
  first->AnnounceWindow();
  std::FILE* file = std::fopen(first->path().c_str(), "r");
  ASSERT_NE(file, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
  std::fclose(file);
  EXPECT_EQ(std::string(line), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(second.AskOwnerToShowWindow());

  int status = 0;
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);

  // A new owner clears what the last one announced.
  first.reset();
  NamedMutex next = NamedMutex::Create(kName);
  ASSERT_TRUE(next.owned());
  EXPECT_EQ(std::filesystem::file_size(next.path()), 0u);
}

}  // namespace
}  // namespace lumen::win

#endif  // _WIN32
