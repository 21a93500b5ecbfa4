#pragma once
// Where the running program's own file is, for what ships beside it.
#include <optional>
#include <string>

namespace lumen::os {

// The running executable's absolute path, from the kernel rather than argv[0] or the current
// directory (neither of which says where the program really is); nullopt when it cannot be read.
std::optional<std::string> ExecutablePath();

}  // namespace lumen::os
