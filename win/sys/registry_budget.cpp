#include "win/sys/registry_budget.h"

#include <atomic>

namespace lumen::win {
namespace {

// A page can write values, and on Linux every write rewrites the whole file: without a bound a
// page could make each later request wait for ever bigger files.
std::atomic<std::size_t> g_rootBudget{kRegistryRootBudget};

// Scopes may nest (a handler that calls another); the page's rules hold until the outermost ends.
thread_local int t_pageWrites = 0;

}  // namespace

std::size_t SetRegistryRootBudgetForTesting(std::size_t bytes) { return g_rootBudget.exchange(bytes); }

std::size_t RegistryRootBudget() { return g_rootBudget.load(); }

std::size_t RegistryPageAllowance() { return RegistryRootBudget() / kRegistryPageShare; }

RegistryPageWriteScope::RegistryPageWriteScope() { ++t_pageWrites; }
RegistryPageWriteScope::~RegistryPageWriteScope() { --t_pageWrites; }

bool InRegistryPageWrites() { return t_pageWrites > 0; }

bool SharePageAllowance(HKEY a, HKEY b) {
  return (a == HKEY_LOCAL_MACHINE) == (b == HKEY_LOCAL_MACHINE);
}

LONG JudgeRegistryGrowth(const RegistryGrowth& growth, const std::string& rootName,
                         std::string& why) {
  // What does not make a root bigger is always allowed, so that a root past a budget (a
  // hand-edited file, a budget lowered since, the user's own writes past a page's allowance)
  // can still be cleaned up, by a page too.
  if (growth.after <= growth.before) return ERROR_SUCCESS;
  const std::size_t budget = RegistryRootBudget();
  if (growth.after > budget) {
    why = "the change would make " + rootName + " " + std::to_string(growth.after) +
          " bytes, past its budget of " + std::to_string(budget);
    return ERROR_REGISTRY_QUOTA_LIMIT;
  }
  if (!InRegistryPageWrites()) return ERROR_SUCCESS;
  const std::size_t allowance = RegistryPageAllowance();
  // Neither term can be near SIZE_MAX: both are sizes of files held in memory.
  const std::size_t together = growth.others + growth.after;
  if (together <= allowance) return ERROR_SUCCESS;
  why = "a page's change would make " + rootName + " and the roots that share its page " +
        "allowance " + std::to_string(together) + " bytes together, past that allowance of " +
        std::to_string(allowance);
  return ERROR_REGISTRY_QUOTA_LIMIT;
}

}  // namespace lumen::win
