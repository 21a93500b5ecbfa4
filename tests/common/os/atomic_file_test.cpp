#include "common/os/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

using testing::Slurp;
using testing::Spit;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReplaceFileContent, CreatesAndReplacesLeavingOnlyTheTarget) {
  TempDir dir;
  const std::string file = dir / "settings.reg";
  mode_t old = ::umask(022);
  ASSERT_TRUE(ReplaceFileContent(file, "first\n").ok());
  ::umask(old);
  EXPECT_EQ(Slurp(file), "first\n");
  EXPECT_EQ(ModeOf(file), 0644u);

  // An owner's choice of permissions survives a rewrite.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(ReplaceFileContent(file, big).ok());
  EXPECT_EQ(Slurp(file), big);
  EXPECT_EQ(ModeOf(file), 0600u);

  ASSERT_TRUE(ReplaceFileContent(file, "").ok());
  EXPECT_EQ(Slurp(file), "");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"settings.reg"});
}

TEST(ReplaceFileContent, NewFileHonoursTheRequestedModeAndUmask) {
  TempDir dir;
  mode_t old = ::umask(077);
  auto result = ReplaceFileContent(dir / "private", "x", 0644);
  ::umask(old);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(ModeOf(dir / "private"), 0600u);
}

// A write that the file system refuses part-way (here: the file-size limit) must leave the old
// content and no temporary file behind. The limit is set in a child so the test runner keeps
// its own.
TEST(ReplaceFileContent, FailedWriteKeepsOldContentAndRemovesTemp) {
  TempDir dir;
  const std::string file = dir / "state.json";
  Spit(file, "old");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<> r = ReplaceFileContent(file, std::string(4096, 'n'));
    ::_exit(r.ok() ? 100 : r.message().starts_with("Could not write ") ? r.code() : 101);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EFBIG);
  EXPECT_EQ(Slurp(file), "old");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"state.json"});
}

TEST(ReplaceFileContent, ReportsTheFailedStep) {
  TempDir dir;
  // The target is a folder with something in it: the rename cannot replace it.
  std::filesystem::create_directory(dir / "busy");
  Spit(dir / "busy/inside", "keep");
  struct Case {
    std::string path;
    int error;
    std::string step;
  } cases[] = {
      {dir / "missing/file", ENOENT, "Could not create a temporary file for "},
      {"", EINVAL, "Could not create a temporary file for "},
      {dir / "busy", EISDIR, "Could not replace "},
  };
  for (const auto& c : cases) {
    Result<> r = ReplaceFileContent(c.path, "new");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.code(), c.error) << c.path;
    EXPECT_EQ(r.message(), c.step + c.path + ": " + std::strerror(c.error));
  }
  EXPECT_EQ(Slurp(dir / "busy/inside"), "keep");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"busy"});
}

// A crash right after the rename must not leave an empty or partial file under the old name: the
// new content reaches the disk before the name moves, and the folder after it.
TEST(ReplaceFileContent, FlushesTheContentBeforeTheRename) {
  TempDir dir;
  std::vector<std::string> steps;
  ReplaceTrace trace = [&steps](std::string_view step) { steps.emplace_back(step); };
  SetReplaceTraceForTesting(&trace);
  Result<> r = ReplaceFileContent(dir / "state.json", "new");
  SetReplaceTraceForTesting(nullptr);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "fsync", "rename", "fsync folder"}));
  EXPECT_EQ(Slurp(dir / "state.json"), "new");
}

TEST(ReplaceFileContent, LongNamesStillGetATemporaryBeside) {
  TempDir dir;
  const std::string name(250, 'n');
  ASSERT_TRUE(ReplaceFileContent(dir / name, "long").ok());
  EXPECT_EQ(Slurp(dir / name), "long");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{name});
}

// Another process reading while the file is rewritten sees one whole version or the other.
TEST(ReplaceFileContent, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  const std::string file = dir / "shared";
  const std::string a(256 << 10, 'a'), b(512 << 10, 'b');
  ASSERT_TRUE(ReplaceFileContent(file, a).ok());
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 200; ++i)
      if (!ReplaceFileContent(file, i % 2 ? a : b).ok()) ::_exit(1);
    ::_exit(0);
  }
  int torn = 0, reads = 0;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(writer, &status, WNOHANG);
    std::string seen = Slurp(file);
    ++reads;
    if (seen != a && seen != b) ++torn;
    if (done == writer) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      break;
    }
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"shared"});
}

}  // namespace
}  // namespace lumen::os
