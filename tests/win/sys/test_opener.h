#pragma once
// The opener the shell's and the handlers' tests hand to LUMEN_OPENER: on POSIX a shell script; on Windows the
// test program itself, which, started with OPENER_RECORD set, records its arguments and its
// process id and then ends or waits as the script does (test_opener_win32.cpp, linked into the
// Windows test programs that use it, where <windows.h> stays apart from our own headers).
#include <filesystem>
#include <string>
#include <vector>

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
