#include "common/os/inherited_signals.h"

#include <signal.h>

namespace lumen::os {

void ResetInheritedSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace lumen::os
