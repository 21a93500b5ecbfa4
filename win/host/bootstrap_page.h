#pragma once
// Where lumenwin finds its bootstrap page. The page in bootstrap/ under the current directory
// comes first, so that a folder of one's own pages can be tried out; otherwise the page that
// ships beside the program (bin/bootstrap/ of the build, the program folder of an
// installation), so that the installed program works from any folder. The window, its
// navigation filter, the bridge's page admission and the headless proxy all take the page from
// this one lookup, and so agree on it.
#include <filesystem>
#include <optional>
#include <string>

namespace lumen::win {

struct BootstrapPage {
  std::filesystem::path file;  // absolute; empty when neither place has the page
  bool besideProgram = false;  // found beside the program, the current directory having none
  std::string message;         // one line for standard error: which page when it falls back,
                               // or what is missing (naming both places) when none is found
};

// `currentDirectory` and `programFolder` are nullopt when the system cannot say them.
BootstrapPage FindBootstrapPage(const std::optional<std::filesystem::path>& currentDirectory,
                                const std::optional<std::filesystem::path>& programFolder);

// The same for the running process: its current directory and its executable's folder.
BootstrapPage FindBootstrapPage();

}  // namespace lumen::win
