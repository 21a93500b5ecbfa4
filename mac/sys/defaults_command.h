#pragma once
// `lumenmac defaults read|write|delete ...`, in the manner of the Mac `defaults` command, on the
// application's own domain.
#include <iosfwd>
#include <string>
#include <vector>

namespace lumen::mac {

// args are the words after "defaults". Returns the process exit status.
int RunDefaultsCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumen::mac
