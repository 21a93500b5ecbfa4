// The user's private temporary folder in a temporary root of the test's own: where it is for each
// TMPDIR, and what stands in its place that is used or refused.
#include "common/os/private_temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

using testing::Spit;
using testing::TempDir;

const std::string kLeaf = "/lumen-" + std::to_string(::geteuid());

// Sets TMPDIR (or removes it) for one test and puts the old value back.
class TmpdirSetting {
 public:
  TmpdirSetting() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  }
  ~TmpdirSetting() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PrivateTempDir, PathFollowsAnAbsoluteTmpdirElseTmp) {
  TmpdirSetting tmpdir;
  const struct {
    std::optional<std::string> tmpdir;
    std::string path;
  } cases[] = {
      {"/var/x", "/var/x" + kLeaf},
      {"/var/x///", "/var/x" + kLeaf},
      {"/", kLeaf},
      {"//", kLeaf},
      {std::nullopt, "/tmp" + kLeaf},
      {"", "/tmp" + kLeaf},
      {"var/x", "/tmp" + kLeaf},  // a relative TMPDIR would depend on the working folder
  };
  for (const auto& c : cases) {
    tmpdir.Set(c.tmpdir);
    EXPECT_EQ(PrivateTempDirPath(), c.path) << (c.tmpdir ? "\"" + *c.tmpdir + "\"" : "unset");
  }
}

class PrivateTempDirCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_.Set(root_.path());
    path_ = root_.path() + kLeaf;
  }
  // The refusal's message, or "" when the folder was accepted (then at its path).
  std::string Refusal() {
    Result<std::string> dir = EnsurePrivateTempDir();
    if (dir.ok()) {
      EXPECT_EQ(*dir, path_);
      return "";
    }
    EXPECT_NE(dir.message().find(path_), std::string::npos) << dir.message();
    return dir.message();
  }

  TempDir root_;
  TmpdirSetting tmpdir_;
  std::string path_;
};

TEST_F(PrivateTempDirCheck, AMissingFolderIsCreatedForTheOwnerAlone) {
  const mode_t old = ::umask(0);
  const std::string refusal = Refusal();
  ::umask(old);
  EXPECT_EQ(refusal, "");
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(Refusal(), "") << "an existing folder of ours is used again";
}

TEST_F(PrivateTempDirCheck, AnyPermissionForGroupOrOthersIsRefused) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  const struct {
    mode_t mode;
    bool used;
  } cases[] = {
      {0700, true}, {0500, true},  {01700, true},  // nothing for group or others
      {0740, false}, {0720, false}, {0710, false},  // each group bit alone
      {0704, false}, {0702, false}, {0701, false},  // each other bit alone
      {0755, false}, {0777, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    const std::string refusal = Refusal();
    EXPECT_EQ(refusal.empty(), c.used) << std::oct << c.mode << ": " << refusal;
    if (!c.used) {
      EXPECT_NE(refusal.find("others may use it"), std::string::npos) << refusal;
    }
  }
  ASSERT_EQ(::chmod(path_.c_str(), 0700), 0);
}

TEST_F(PrivateTempDirCheck, ALinkOrAFileInItsPlaceIsRefusedNotFollowed) {
  // A link to a folder that would itself pass, and a link to nowhere.
  const std::string good = root_ / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(good.c_str(), path_.c_str()), 0);
  EXPECT_NE(Refusal().find("symbolic link"), std::string::npos);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "nowhere").c_str(), path_.c_str()), 0);
  EXPECT_NE(Refusal().find("symbolic link"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_ / "nowhere")) << "created through the link";
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // A file that only its owner may use is still no folder.
  Spit(path_, "planted");
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_NE(Refusal().find("not a folder"), std::string::npos);
}

TEST_F(PrivateTempDirCheck, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_NE(Refusal().find("belongs to user 65534"), std::string::npos);
  ASSERT_EQ(::chown(path_.c_str(), 0, 65534), 0);  // only the group is another's: ours
  EXPECT_EQ(Refusal(), "");
}

TEST_F(PrivateTempDirCheck, AFolderThatCannotBeMadeIsRefused) {
  tmpdir_.Set(root_ / "missing");
  path_ = root_ / "missing" + kLeaf;
  EXPECT_NE(Refusal().find("cannot create it"), std::string::npos);
}

}  // namespace
}  // namespace lumen::os
