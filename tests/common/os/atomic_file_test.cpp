#include "common/os/atomic_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "tests/common/os/access_list.h"
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

#ifdef _WIN32
using testing::AccessListOf;
#endif
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

#ifndef _WIN32
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

#endif

TEST(ReplaceFileContent, CreatesAndReplacesLeavingOnlyTheTarget) {
  TempDir dir;
  const std::string file = dir / "settings.reg";
#ifndef _WIN32
  mode_t old = ::umask(022);
#endif
  ASSERT_TRUE(ReplaceFileContent(file, "first\n").ok());
#ifndef _WIN32
  ::umask(old);
#endif
  EXPECT_EQ(Slurp(file), "first\n");
#ifndef _WIN32
  EXPECT_EQ(ModeOf(file), 0644u);

  // An owner's choice of permissions survives a rewrite.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
#endif
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(ReplaceFileContent(file, big).ok());
  EXPECT_EQ(Slurp(file), big);
#ifndef _WIN32
  EXPECT_EQ(ModeOf(file), 0600u);
#endif

  ASSERT_TRUE(ReplaceFileContent(file, "").ok());
  EXPECT_EQ(Slurp(file), "");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"settings.reg"});
}

// Windows has no mode bits or umask (a new file takes its folder's access list; the test of
// that list follows), and no per-process file-size limit to make a write fail part-way.
#ifndef _WIN32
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
#else

// A file its owner has made private (an access list of its own, for the user alone) stays
// private through a rewrite; one that inherits its folder's list goes on inheriting it.
TEST(ReplaceFileContent, AnOwnAccessListSurvivesARewrite) {
  TempDir dir;
  const std::string inherits = dir / "inherits", own = dir / "own";
  ASSERT_TRUE(ReplaceFileContent(inherits, "old").ok());
  ASSERT_TRUE(ReplaceFileContent(own, "old").ok());

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  LPSTR sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  const std::string privateList = std::string("D:P(A;;FA;;;") + sid + ")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      privateList.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_EQ(::SetNamedSecurityInfoA(const_cast<char*>(own.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(descriptor);
  const std::string ownBefore = AccessListOf(own), inheritsBefore = AccessListOf(inherits);
  ASSERT_FALSE(inheritsBefore.starts_with("D:P")) << inheritsBefore;
  // Wine accepts a file's own access list and keeps none: the file reads back with the list
  // Wine makes from its Unix mode, as every other file does. There the replacement can only be
  // checked to read back the same as the file it replaced.
  if (!ownBefore.starts_with("D:P"))
    std::cout << "the file system kept no access list of the file's own: " << ownBefore << "\n";

  ASSERT_TRUE(ReplaceFileContent(own, "new").ok());
  ASSERT_TRUE(ReplaceFileContent(inherits, "new").ok());
  EXPECT_EQ(Slurp(own), "new");
  EXPECT_EQ(AccessListOf(own), ownBefore);
  EXPECT_EQ(AccessListOf(inherits), inheritsBefore);
}
#endif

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
#ifdef _WIN32
  // The move is written through to the disk before it returns: the folder needs no flush.
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "fsync", "rename"}));
#else
  EXPECT_EQ(steps, (std::vector<std::string>{"write", "fsync", "rename", "fsync folder"}));
#endif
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
#ifdef _WIN32
  // A thread writes here (a second process needs the Windows form of starting programs); the
  // reader still opens the file by name each time, as another program would.
  std::atomic<bool> done{false}, failed{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !failed; ++i)
      if (Result<> r = ReplaceFileContent(file, i % 2 ? a : b); !r.ok()) {
        failed = true;
        ADD_FAILURE() << r.message();
      }
    done = true;
  });
  // Under Wine a reader that opens the file while another is moved over it may be refused it
  // for that moment; a refusal is no partial file, and is counted apart. A file that a reader
  // has open (the C library opens it without delete sharing) cannot be replaced, so the reader
  // pauses between reads, or the writer's bounded retry could find it open every time.
  int torn = 0, reads = 0, refused = 0;
  for (bool last = false; !last;) {
    last = done;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
      ++refused;
      continue;
    }
    std::ostringstream seen;
    seen << in.rdbuf();
    ++reads;
    if (seen.str() != a && seen.str() != b) ++torn;
  }
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_GT(reads, refused) << "readers were mostly refused the file";

#else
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
#endif
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"shared"});
}

// Only the names a replacement of this very file makes are a dead writer's leftovers.
TEST(RemoveStaleTemporaries, RemovesOnlyThisFilesLeftovers) {
  TempDir dir;
  const std::string file = dir / "state.json";
  Spit(file, "keep");
  const std::set<std::string> stale = {".state.json.AbC123xy", ".state.json.Z"};
  std::set<std::string> kept = {
      "state.json",
      ".state.json.ab-cd",      // a character no suffix has
      ".state.json.bak~",
      ".other.json.AbC123xy",   // another file's
      "state.json.AbC123xy",    // not hidden
      ".state.json.Folder1",    // a folder, which no replacement makes
  };
#ifndef _WIN32
  kept.insert(".state.json.");  // no suffix (Windows drops a name's trailing dots)
#endif
  for (const auto& name : stale) Spit(dir / name, "stale");
  for (const auto& name : kept)
    if (name != "state.json" && name != ".state.json.Folder1") Spit(dir / name, "other");
  std::filesystem::create_directory(dir / ".state.json.Folder1");
  EXPECT_EQ(RemoveStaleTemporaries(file), static_cast<int>(stale.size()));
  EXPECT_EQ(dir.Entries(), kept);
  EXPECT_EQ(RemoveStaleTemporaries(file), 0);
  EXPECT_EQ(RemoveStaleTemporaries(dir / "missing/state.json"), 0);
}

}  // namespace
}  // namespace lumen::os
