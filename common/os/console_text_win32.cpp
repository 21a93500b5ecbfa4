#include "common/os/console_text.h"

#include <windows.h>

namespace lumen::os {

void UseUtf8Console() {
  // Fails harmlessly when the process has no console.
  ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace lumen::os
