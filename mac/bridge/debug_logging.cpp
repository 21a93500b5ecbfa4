#include "mac/bridge/debug_logging.h"

#include <atomic>

#include "mac/sys/system_log.h"
#include "mac/sys/user_defaults.h"

namespace lumen::mac {
namespace {
// Concurrent first calls read the same default and store the same values.
std::atomic<bool> checked{false};
std::atomic<bool> enabled{false};
}  // namespace

bool IsMLogEnabled() {
  if (!checked.load(std::memory_order_acquire)) {
    enabled.store(UserDefaults::Standard().BoolForKey("EnableDebugLogging"), std::memory_order_relaxed);
    checked.store(true, std::memory_order_release);
  }
  return enabled.load(std::memory_order_relaxed);
}

void MLog(std::string_view message) {
  if (IsMLogEnabled()) NSLog(message);
}

}  // namespace lumen::mac
