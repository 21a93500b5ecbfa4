#include "common/os/inherited_signals.h"

#include <signal.h>

#include <initializer_list>

namespace lumen::os {

void ResetInheritedSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGCHLD, SIGINT, SIGTERM, SIGQUIT}) ::sigaction(number, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace lumen::os
