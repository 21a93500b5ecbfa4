#pragma once
// Where the running program's own file is, for what ships beside it.
#include <optional>
#include <string>
#include <vector>

namespace lumen::os {

// The running executable's absolute path, from the kernel rather than argv[0] or the current
// directory (neither of which says where the program really is); nullopt when it cannot be read.
std::optional<std::string> ExecutablePath();

// The program's command-line words, its own name first, as UTF-8. On Windows they are read from
// the wide command line: `argv` there is in the ANSI code page, which loses every character it
// cannot spell.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace lumen::os
