#include "common/os/console_text.h"

namespace lumen::os {

void UseUtf8Console() {}

}  // namespace lumen::os
