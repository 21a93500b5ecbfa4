// The wait limit that every platform's lock shares.
#include "common/os/file_lock.h"

#include <cstdlib>

namespace lumen::os {

using std::chrono::milliseconds;

milliseconds DefaultLockWait() {
  static const milliseconds limit = [] {
    const char* text = std::getenv("LUMEN_LOCK_WAIT_MS");
    if (text != nullptr && *text != '\0') {
      char* end = nullptr;
      long long value = std::strtoll(text, &end, 10);
      if (end != nullptr && *end == '\0' && value >= 0 && value <= 3'600'000) {
        return milliseconds(value);
      }
    }
    return milliseconds(3000);
  }();
  return limit;
}

}  // namespace lumen::os
