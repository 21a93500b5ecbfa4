// The user's private temporary folder in a temporary root of the test's own: where it is for each
// TMPDIR, and what stands in its place that is used or refused.
#include "common/os/private_temp_dir.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include "tests/common/os/access_list.h"
#else
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "tests/common/os/temp_dir.h"

namespace lumen::os {
namespace {

using testing::Spit;
using testing::TempDir;

#ifndef _WIN32

const std::string kLeaf = "/lumen-" + std::to_string(::geteuid());

// Sets TMPDIR (or removes it) for one test and puts the old value back.
class TempVariable {
 public:
  TempVariable() {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  }
  ~TempVariable() {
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
  TempVariable tmpdir;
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

#else
// Windows: the folder is "lumen-<the user's SID>" in the user's temporary folder (%TMP%), and
// what decides who may use it is its owner and its access list.

std::string UserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  LPSTR sid = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  std::string text = sid;
  ::LocalFree(sid);
  return text;
}

const std::string kSid = UserSid();
const std::string kLeaf = "\\lumen-" + kSid;

// Sets TMP, where the system's temporary folder comes from first, for one test.
class TempVariable {
 public:
  TempVariable() {
    char old[MAX_PATH + 1];
    const DWORD got = ::GetEnvironmentVariableA("TMP", old, sizeof old);
    if (got > 0 && got < sizeof old) saved_ = old;
  }
  ~TempVariable() { ::SetEnvironmentVariableA("TMP", saved_ ? saved_->c_str() : nullptr); }
  void Set(const std::string& value) { ::SetEnvironmentVariableA("TMP", value.c_str()); }

 private:
  std::optional<std::string> saved_;
};

std::string AccessListOf(const std::string& path) {
  return testing::AccessListOf(path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
}

// Gives `path` the access list (and owner) in `sddl`; false when the call refused.
bool SetAccessList(const std::string& path, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  ::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  const DWORD error = ::SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT, what,
                                              owner, nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  return error == ERROR_SUCCESS;
}

TEST(PrivateTempDir, PathIsTheUsersBelowTheTemporaryFolder) {
  TempVariable tmp;
  for (const std::string base : {"C:\\x", "C:\\x\\"}) {
    tmp.Set(base);
    EXPECT_EQ(PrivateTempDirPath(), "C:\\x" + kLeaf) << base;
  }
}

#endif

// Each case with the platform's temporary folder variable pointing into a fresh folder.
class PrivateTempDirCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.Set(root_.path());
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
  TempVariable temp_;
  std::string path_;
};

#ifndef _WIN32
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
  temp_.Set(root_ / "missing");
  path_ = root_ / "missing" + kLeaf;
  EXPECT_NE(Refusal().find("cannot create it"), std::string::npos);
}

#else
TEST_F(PrivateTempDirCheck, AMissingFolderIsCreatedForTheUserAlone) {
  EXPECT_EQ(Refusal(), "");
  EXPECT_TRUE(std::filesystem::is_directory(path_));
  const std::string list = AccessListOf(path_);
  EXPECT_TRUE(list.starts_with("O:" + kSid + "D:")) << list;
  EXPECT_NE(list.find(";;;" + kSid + ")"), std::string::npos) << list;
  for (const char* other : {";;;WD)", ";;;BU)", ";;;AU)", ";;;IU)"})
    EXPECT_EQ(list.find(other), std::string::npos) << list;
  EXPECT_EQ(Refusal(), "") << "an existing folder of ours is used again";
}

// Each case's list, and whether a folder with it is used. Wine accepts an access list and keeps
// none: the folder reads back with the list Wine makes from its Unix mode (here one that lets
// everyone read), and that is what our code is then given; such a case is reported and checked
// on the list that was kept. (The folder our code makes itself reads back as the user's alone,
// and is used: see the test above.)
TEST_F(PrivateTempDirCheck, AnAccessEntryForAnyoneElseIsRefused) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  const std::string me = "(A;OICI;FA;;;" + kSid + ")";
  const struct {
    std::string list;
    bool used;
  } cases[] = {
      {"D:P" + me, true},
      {"D:P" + me + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true},  // let in everywhere anyway
      {"D:P" + me + "(D;OICI;FA;;;WD)", true},                  // a denial lets no one in
      {"D:P" + me + "(A;OICI;FR;;;WD)", false},                 // everyone may read
      {"D:P" + me + "(A;OICI;FA;;;BU)", false},                 // the local users
      {"D:P" + me + "(A;OICIIO;FA;;;AU)", false},  // only what is made inside, still a way in
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetAccessList(path_, c.list)) << c.list;
    const std::string kept = AccessListOf(path_);
    bool used = c.used;
    if (kept != "O:" + kSid + c.list) {
      used = kept.find(";;;WD)") == std::string::npos && kept.find(";;;BU)") == std::string::npos &&
             kept.find(";;;AU)") == std::string::npos;
      std::cout << c.list << " was kept as " << kept << ": checked as " << (used ? "" : "not ")
                << "to be used\n";
    }
    const std::string refusal = Refusal();
    EXPECT_EQ(refusal.empty(), used) << c.list << " kept as " << kept << ": " << refusal;
    if (!used) {
      EXPECT_NE(refusal.find("others may use it"), std::string::npos) << refusal;
    }
  }
}

TEST_F(PrivateTempDirCheck, ALinkOrAFileInItsPlaceIsRefusedNotFollowed) {
  const std::string good = root_ / "good";
  ASSERT_TRUE(std::filesystem::create_directory(good));
  if (::CreateSymbolicLinkA(path_.c_str(), good.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY |
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    EXPECT_NE(Refusal().find("symbolic link"), std::string::npos);
    ASSERT_TRUE(::RemoveDirectoryA(path_.c_str()));
  } else {
    // Wine reports the link made and makes none (and without developer mode Windows needs a
    // privilege to make one).
    std::cout << "no symbolic link could be made here; that case is left out\n";
  }

  Spit(path_, "planted");
  EXPECT_NE(Refusal().find("not a folder"), std::string::npos);
}

TEST_F(PrivateTempDirCheck, AnotherUsersFolderIsRefused) {
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  // The local users group as the owner: only a process with the privilege to restore files
  // may give a folder away, and Wine keeps no owner but the user.
  if (!SetAccessList(path_, "O:BUD:P(A;OICI;FA;;;" + kSid + ")") ||
      !AccessListOf(path_).starts_with("O:BU"))
    GTEST_SKIP() << "no folder could be given to another owner here";
  EXPECT_NE(Refusal().find("belongs to S-1-5-32-545"), std::string::npos);
}

TEST_F(PrivateTempDirCheck, AFolderThatCannotBeMadeIsRefused) {
  temp_.Set(root_ / "missing");
  path_ = root_ / "missing" + kLeaf;
  EXPECT_NE(Refusal().find("cannot create it"), std::string::npos);
}
#endif

}  // namespace
}  // namespace lumen::os
