#include "win/host/bootstrap_page.h"

#include <system_error>

#include "common/os/executable_path.h"
#include "common/text/utf.h"

namespace lumen::win {

namespace {

std::filesystem::path PageIn(const std::filesystem::path& folder) {
  return (folder / "bootstrap" / "Bootstrap.html").lexically_normal();
}

// Paths travel as UTF-8 in this program; a Windows path's narrow form is the ANSI code page's.
std::string Utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return text::WideToUtf8(path.wstring());
#else
  return path.string();
#endif
}

std::filesystem::path FromUtf8(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(text::Utf8ToWide(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

BootstrapPage FindBootstrapPage(const std::optional<std::filesystem::path>& currentDirectory,
                                const std::optional<std::filesystem::path>& programFolder) {
  BootstrapPage found;
  const std::optional<std::filesystem::path> here =
      currentDirectory ? std::optional(PageIn(*currentDirectory)) : std::nullopt;
  if (here && IsFile(*here)) {
    found.file = *here;
    return found;
  }
  const std::optional<std::filesystem::path> beside =
      programFolder ? std::optional(PageIn(*programFolder)) : std::nullopt;
  if (beside && IsFile(*beside)) {
    found.file = *beside;
    found.besideProgram = true;
    found.message = "lumenwin: using the bootstrap page beside the program, " + Utf8(*beside) +
                    " (the current directory has no bootstrap/Bootstrap.html)";
    return found;
  }
  found.message =
      "lumenwin: no bootstrap page: neither " +
      (here ? Utf8(*here) : std::string("bootstrap/Bootstrap.html")) +
      " (under the current directory" + (here ? "" : ", which cannot be read") + ") nor " +
      (beside ? Utf8(*beside) : std::string("bootstrap/Bootstrap.html")) +
      " (beside the program" + (beside ? "" : ", whose folder cannot be read") + ") exists";
  return found;
}

BootstrapPage FindBootstrapPage() {
  std::error_code error;
  std::filesystem::path cwd = std::filesystem::current_path(error);
  const std::optional<std::filesystem::path> currentDirectory =
      error || cwd.empty() ? std::nullopt : std::optional(std::move(cwd));
  const std::optional<std::string> self = lumen::os::ExecutablePath();
  const std::optional<std::filesystem::path> programFolder =
      self ? std::optional(FromUtf8(*self).parent_path()) : std::nullopt;
  return FindBootstrapPage(currentDirectory, programFolder);
}

}  // namespace lumen::win
