// A download's body on its way to its file: hidden until whole, then moved to its name in one
// step; nothing left behind when it fails or is dropped.
#include "common/os/partial_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "tests/common/os/access_list.h"
#else
#include <sys/stat.h>
#endif

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

#ifdef _WIN32
using testing::AccessListOf;
#endif
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// The hidden bodies in `dir`, by the name pattern every one has.
int HiddenBodies(const TempDir& dir) {
  int count = 0;
  for (const std::string& name : dir.Entries())
    if (name.starts_with(".lumen-download-") && name.ends_with(".part")) ++count;
  return count;
}

// Both flush modes run in turn, and the target is removed at the start of each pass, so the
// kWhenReplacing pass here has no existing file to replace.
TEST(PartialFile, TheBodyTakesItsNameOnlyWhenWhole) {
  TempDir dir;
  const std::string target = dir / "camera.bin";
  for (auto flush : {PartialFile::Flush::kAlways, PartialFile::Flush::kWhenReplacing}) {
    std::filesystem::remove(target);
    PartialFile body(target);
    ASSERT_TRUE(body.Write("abc", 3));
    ASSERT_TRUE(body.Write("def", 3));
    // While writes are still going on, the target name must not exist and exactly one hidden body
    // must be present.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(HiddenBodies(dir), 1);
    ASSERT_TRUE(body.Commit(flush)) << body.error();
    EXPECT_EQ(Slurp(target), "abcdef");
    // After Commit the hidden body has been renamed to the target, so no .part file is left next
    // to it.
    EXPECT_EQ(dir.Entries(), std::set<std::string>{"camera.bin"});
  }
}

TEST(PartialFile, ReplacesAFileOfThatNameAndTakesAnEmptyBody) {
  TempDir dir;
  const std::string target = dir / "setup.exe";
  Spit(target, "old");
  {
    PartialFile body(target);
    ASSERT_TRUE(body.Write("new", 3));
    // The old contents stay readable under the name until Commit moves the new body over them.
    EXPECT_EQ(Slurp(target), "old") << "replaced before the body was whole";
    ASSERT_TRUE(body.Commit(PartialFile::Flush::kWhenReplacing));
  }
  EXPECT_EQ(Slurp(target), "new");
  {
    // A Commit with no Write before it still yields the file, replacing "new" with an empty one.
    PartialFile body(target);
    ASSERT_TRUE(body.Commit());
  }
  EXPECT_EQ(Slurp(target), "");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"setup.exe"});
}

TEST(PartialFile, ABodyThatIsNotCommittedLeavesNothing) {
  TempDir dir;
  {
    // Both ways of not committing are checked: leaving the scope (the destructor) and an explicit
    // Discard; neither may leave a hidden body behind.
    PartialFile body(dir / "dropped");
    ASSERT_TRUE(body.Write("part", 4));
  }
  PartialFile body(dir / "discarded");
  ASSERT_TRUE(body.Write("part", 4));
  body.Discard();
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(PartialFile, ReportsTheFirstFailureAndLeavesTheTargetAlone) {
  TempDir dir;
  {
    // The parent folder is missing, so the first Write fails; Commit then keeps reporting that
    // same ENOENT rather than an error of its own.
    PartialFile body(dir / "missing/file");
    EXPECT_FALSE(body.Write("x", 1));
    EXPECT_EQ(body.error(), ENOENT);
    EXPECT_FALSE(body.Commit());
    EXPECT_EQ(body.error(), ENOENT);
  }
  // A folder with something in it has the name: the move cannot replace it.
  std::filesystem::create_directory(dir / "busy");
  Spit(dir / "busy/inside", "keep");
  {
    // Writing succeeds, but renaming over a non-empty folder fails with EISDIR; the folder's
    // contents survive and the hidden body is removed.
    PartialFile body(dir / "busy");
    ASSERT_TRUE(body.Write("x", 1));
    EXPECT_FALSE(body.Commit());
    EXPECT_EQ(body.error(), EISDIR);
  }
  EXPECT_EQ(Slurp(dir / "busy/inside"), "keep");
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"busy"});
}

#ifndef _WIN32
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission bits and the setuid, setgid and sticky bits, and drops
  // the file type.
  return st.st_mode & 07777;
}

TEST(PartialFile, PrivateUntilWholeThenTheAskedMode) {
  TempDir dir;
  // A fixed umask of 022 makes the expected modes certain: mode 0 gives 0600, 0755 stays 0755, and
  // 0666 & ~022 gives 0644.
  const mode_t old = ::umask(022);
  for (const auto& [mode, expected] : {std::pair{0u, 0600u}, std::pair{0755u, 0755u},
                                       std::pair{0666u, 0644u}}) {
    PartialFile body(dir / "file", mode);
    ASSERT_TRUE(body.Write("x", 1));
    // Before Commit the only entry other than the target is the hidden body, which must be 0600
    // whatever mode was asked for.
    for (const std::string& name : dir.Entries()) {
      if (name != "file") {
        EXPECT_EQ(ModeOf(dir / name), 0600u) << name;
      }
    }
    ASSERT_TRUE(body.Commit());
    EXPECT_EQ(ModeOf(dir / "file"), expected) << std::oct << mode;
  }
  ::umask(old);
}
#else

// The body is the user's alone until it is whole; mode 0 keeps it so, any other mode gives it
// what a file made in its folder gets.
TEST(PartialFile, PrivateUntilWholeThenTheFoldersList) {
  TempDir dir;
  Spit(dir / "made-here", "x");
  // The reference list is taken from a file made the ordinary way in the same folder.
  const std::string folders = AccessListOf(dir / "made-here");
  for (unsigned mode : {0u, 0644u}) {
    PartialFile body(dir / "file", mode);
    ASSERT_TRUE(body.Write("x", 1));
    for (const std::string& name : dir.Entries()) {
      if (name == "file" || name == "made-here") continue;
      const std::string hidden = AccessListOf(dir / name);
      // These are the SDDL trustees Everyone, Builtin Users and Authenticated Users, and none of
      // them may appear on the hidden body.
      for (const char* other : {";;;WD)", ";;;BU)", ";;;AU)"})
        EXPECT_EQ(hidden.find(other), std::string::npos) << hidden;
    }
    ASSERT_TRUE(body.Commit());
    const std::string complete = AccessListOf(dir / "file");
    if (mode == 0) {
      EXPECT_EQ(complete.find(";;;WD)"), std::string::npos) << complete;
    } else {
      EXPECT_EQ(complete, folders);
    }
  }
}
#endif

}  // namespace
}  // namespace lumen::os
