// The file probe on real files in a fresh folder: what opens as a file, and which files are
// read whole within the limit.
#include "win/sys/file_probe.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace lumen::win {
namespace {

namespace fs = std::filesystem;

class FileProbe : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("fileprobe." + std::to_string(random()));
      if (fs::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path Make(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

TEST_F(FileProbe, OnlyWhatIsThereAndIsNoFolderOpensAsAFile) {
  const fs::path file = Make("a file.txt", "x");
  fs::create_directory(dir_ / "folder");
  EXPECT_TRUE(OpensAsExistingFile(file.wstring()));
  EXPECT_TRUE(OpensAsExistingFile(Make("empty", "").wstring()));
  EXPECT_FALSE(OpensAsExistingFile((dir_ / "folder").wstring()));
  EXPECT_FALSE(OpensAsExistingFile((dir_ / "missing").wstring()));
  EXPECT_FALSE(OpensAsExistingFile((dir_ / "missing" / "a file.txt").wstring()));
  EXPECT_FALSE(OpensAsExistingFile(L""));
#ifndef _WIN32
  // No permission is needed, as nothing is asked of the file.
  fs::permissions(file, fs::perms::none);
  EXPECT_TRUE(OpensAsExistingFile(file.wstring()));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(OpensAsExistingFile((dir_ / "fifo").wstring()));  // not waited on
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_FALSE(OpensAsExistingFile((dir_ / "dangling").wstring()));
#endif
}

TEST_F(FileProbe, ARegularFileIsReadWholeUpToTheLimit) {
  const std::string content(100, 'c');
  const std::string path = Make("small", content).string();
  EXPECT_EQ(ReadSmallRegularFile(path, 100), content);
  EXPECT_EQ(ReadSmallRegularFile(path, 99), std::nullopt);
  EXPECT_EQ(ReadSmallRegularFile(Make("empty", "").string(), 0), std::string());
  EXPECT_EQ(ReadSmallRegularFile(Make("bytes", std::string("a\0\r\n\xff", 5)).string(), 5),
            std::string("a\0\r\n\xff", 5));
  EXPECT_EQ(ReadSmallRegularFile((dir_ / "missing").string(), 100), std::nullopt);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(ReadSmallRegularFile((dir_ / "folder").string(), 100), std::nullopt);
#ifndef _WIN32
  // A FIFO with no writer is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadSmallRegularFile((dir_ / "fifo").string(), 100), std::nullopt);
#else
  // Nor does a device's name open as a file.
  EXPECT_EQ(ReadSmallRegularFile("NUL", 100), std::nullopt);
#endif
}

}  // namespace
}  // namespace lumen::win
