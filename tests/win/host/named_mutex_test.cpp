// The single-instance mutex across real processes, in a temporary runtime directory.
#include "win/sys/named_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

TEST(NamedMutex, WithoutRuntimeDirUsesAPrivateFolderUnderTmp) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved;
  if (old != nullptr) saved = old;
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    NamedMutex mutex = NamedMutex::Create(L"lumen-test-" + std::to_wstring(::getpid()));
    std::string dir = "/tmp/lumen-" + std::to_string(::getuid());
    EXPECT_TRUE(mutex.owned()) << mutex.lastError();
    EXPECT_EQ(mutex.path().rfind(dir + "/", 0), 0u) << mutex.path();
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    std::filesystem::remove(mutex.path());
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace lumen::win
