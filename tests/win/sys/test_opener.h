#pragma once
// The opener the shell's and the handlers' tests hand to LUMEN_OPENER: on POSIX a shell script; on Windows the
// test program itself, which, started with OPENER_RECORD set, records its arguments and its
// process id and then ends or waits as the script does (test_opener_win32.cpp, linked into the
// Windows test programs that use it, where <windows.h> stays apart from our own headers).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumen::win::testing_support {

// The opener's record (its argument count and its arguments, a line each), waiting at most ten
// seconds for it. Either opener moves the record into place whole, so it never reads short; but
// under Wine a reader that opens it while the move is under way may be refused it for that
// moment (README), so an open that fails, like a record not there yet, is tried again.
inline std::string ReadRecord(const std::filesystem::path& record) {
  for (int i = 0; i < 1000; ++i) {
    if (std::ifstream file{record, std::ios::binary}) {
      std::stringstream text;
      text << file.rdbuf();
      if (!text.str().empty()) return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace lumen::win::testing_support

#ifdef _WIN32
namespace lumen::win::testing_support {

// The program to name in LUMEN_OPENER (this one); `dir` is unused.
std::string OpenerProgram(const std::filesystem::path& dir);
// The processes this process has started that still run.
std::vector<unsigned long> ChildProcesses();
// Lets a waiting opener end and waits (at most ten seconds) until it has.
void ReleaseOpener(const std::string& release, const std::string& record);

}  // namespace lumen::win::testing_support
#else
#include "tests/win/sys/opener_script.h"

namespace lumen::win::testing_support {

inline std::string OpenerProgram(const std::filesystem::path& dir) { return WriteOpenerScript(dir); }

}  // namespace lumen::win::testing_support
#endif
