#include "common/os/inherited_signals.h"

#include <windows.h>

namespace lumen::os {

// Windows' counterpart of an ignored SIGINT: a program started in a new process group, or by
// one that ignored Ctrl+C itself, inherits Ctrl+C ignored. Handing it back to the handlers
// (the default one ends the process) is all there is to reset; Windows has no signal mask, and
// no counterpart of SIGCHLD, SIGTERM or SIGQUIT that a parent could leave changed.
void ResetInheritedSignals() { ::SetConsoleCtrlHandler(nullptr, FALSE); }

}  // namespace lumen::os
