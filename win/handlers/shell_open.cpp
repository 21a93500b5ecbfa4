#include "win/handlers/shell_open.h"

#include "win/sys/shell_execute.h"

namespace lumen::win {

uint32_t ShellOpen(const std::wstring& pathOrUrl) { return ShellExecuteOpen(pathOrUrl); }

}  // namespace lumen::win
