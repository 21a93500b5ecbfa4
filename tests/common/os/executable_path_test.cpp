#include "common/os/executable_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumen::os {
namespace {

// The path is this test program's own file, whatever the current folder.
TEST(ExecutablePath, NamesTheRunningProgram) {
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  const auto path = ExecutablePath();
  std::filesystem::current_path(before);
  ASSERT_TRUE(path.has_value());
  const std::filesystem::path self(*path);
  EXPECT_TRUE(self.is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::is_regular_file(self)) << *path;
  EXPECT_EQ(self.stem(), "common_executable_path_test");
}

}  // namespace
}  // namespace lumen::os
