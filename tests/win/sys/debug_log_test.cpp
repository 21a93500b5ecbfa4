#include "win/sys/debug_log.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace lumen::win {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own fresh current directory, where the log file lives.
class DebugLog : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      fs::path candidate = fs::temp_directory_path() / ("debuglog." + std::to_string(random()));
      if (fs::create_directory(candidate)) dir_ = candidate;
    }
    ASSERT_FALSE(dir_.empty());
    fs::current_path(dir_);
  }
  void TearDown() override {
    CloseDebugLog();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  static std::string Read() {
    std::ifstream file("debug_output.txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path previous_, dir_;
};

TEST_F(DebugLog, OnlyARegularFileOptsInAndNothingElseHoldsTheStart) {
#ifdef _WIN32
  GTEST_SKIP() << "no FIFO lives in a Windows folder; a folder of that name has its own case";
#else
  // A FIFO has no reader: opening it the ordinary way would wait forever.
  ASSERT_EQ(::mkfifo("debug_output.txt", 0644), 0);
  auto opened = std::async(std::launch::async, [] { OpenDebugLog(); });
  if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the stuck open go, so the test ends and says why.
    int reader = ::open("debug_output.txt", O_RDONLY | O_NONBLOCK);
    int writer = ::open("debug_output.txt", O_WRONLY | O_NONBLOCK);
    opened.wait();
    ::close(reader);
    ::close(writer);
    FAIL() << "opening the debug log waited on a FIFO";
  }
  LogMessage("%s", "nowhere");
  CloseDebugLog();
  fs::remove("debug_output.txt");
  // A folder of that name opts in no more than a FIFO does.
  fs::create_directory("debug_output.txt");
  OpenDebugLog();
  LogMessage("%s", "nowhere");
  CloseDebugLog();
  EXPECT_TRUE(fs::is_directory("debug_output.txt"));
  EXPECT_TRUE(fs::is_empty("debug_output.txt"));
#endif
}

TEST_F(DebugLog, WithoutTheFileNothingIsWrittenOrCreated) {
  OpenDebugLog();
  LogMessage("%d - In OnProgress() - timer = 0x%x", 12, 0xbeef);
  CloseDebugLog();
  EXPECT_FALSE(fs::exists("debug_output.txt"));
  EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(DebugLog, AnExistingFileIsEmptiedAndEachLineIsOnDiskAtOnce) {
  std::ofstream("debug_output.txt") << "old text from the last run\nmore\n";
  OpenDebugLog();
  EXPECT_EQ(Read(), "");
  LogMessage("%d - In OnProgress() - timer = 0x%x, hwnd = 0x%x", 1234, 0x1a, 0);
  // Read back through another descriptor while the log is still open: already flushed.
  EXPECT_EQ(Read(), "1234 - In OnProgress() - timer = 0x1a, hwnd = 0x0\n");
  LogMessage("%s", "second");
  CloseDebugLog();
  EXPECT_EQ(Read(), "1234 - In OnProgress() - timer = 0x1a, hwnd = 0x0\nsecond\nClosing log file\n");

  // Once closed, logging is off.
  LogMessage("after close");
  EXPECT_EQ(Read(), "1234 - In OnProgress() - timer = 0x1a, hwnd = 0x0\nsecond\nClosing log file\n");
}

TEST_F(DebugLog, LongMessagesAreCutToTheBuffer) {
  std::ofstream("debug_output.txt").flush();
  OpenDebugLog();
  const std::string long_text(3000, 'x');
  LogMessage("%s", long_text.c_str());
  EXPECT_EQ(Read(), std::string(1023, 'x') + "\n");
}

TEST_F(DebugLog, AFolderInPlaceOfTheFileLeavesLoggingOff) {
  fs::create_directory("debug_output.txt");
  OpenDebugLog();
  LogMessage("nothing");
  CloseDebugLog();
  EXPECT_TRUE(fs::is_directory("debug_output.txt"));
  EXPECT_TRUE(fs::is_empty("debug_output.txt"));
}

#ifdef _WIN32
// A read-only file cannot be emptied or written: it stays as it was.
TEST_F(DebugLog, AReadOnlyFileLeavesLoggingOff) {
  std::ofstream("debug_output.txt") << "keep";
  fs::permissions("debug_output.txt", fs::perms::owner_read);
  if (std::ofstream("debug_output.txt", std::ios::app)) {
    fs::permissions("debug_output.txt", fs::perms::owner_read | fs::perms::owner_write);
    GTEST_SKIP() << "the system writes a read-only file all the same (Wine run as root)";
  }
  OpenDebugLog();
  LogMessage("nothing");
  CloseDebugLog();
  fs::permissions("debug_output.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Read(), "keep");
}
#endif

TEST_F(DebugLog, AnUnreadableFileLeavesLoggingOff) {
#ifdef _WIN32
  GTEST_SKIP() << "reading is granted by an access list on Windows, not by the mode";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::ofstream("debug_output.txt") << "keep";
  fs::permissions("debug_output.txt", fs::perms::owner_write);
  OpenDebugLog();
  LogMessage("nothing");
  fs::permissions("debug_output.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Read(), "keep");
#endif
}

}  // namespace
}  // namespace lumen::win
