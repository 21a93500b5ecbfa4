#pragma once
// The registry's budgets, as both stores share them: which change may make a root bigger, and
// whose bytes a page's change counts. The store that can measure its roots (the Linux one, whose
// files are the roots) asks JudgeRegistryGrowth before each change that makes a root bigger.
#include <cstddef>
#include <string>

#include "win/sys/registry_store.h"

namespace lumen::win {

// The budget of each root now (kRegistryRootBudget unless a test set another).
std::size_t RegistryRootBudget();

// Whether this thread is making a page's changes (a RegistryPageWriteScope lives).
bool InRegistryPageWrites();

// Whether a page's changes to `a` and to `b` draw on one allowance: the user's roots
// (HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS) share one; the machine-wide root, which a
// page reaches only in a program that may change it, has one of its own, so that a page there
// cannot crowd out the administrator's settings either.
bool SharePageAllowance(HKEY a, HKEY b);

struct RegistryGrowth {
  HKEY root;                     // the root the change makes bigger or not
  std::size_t before = 0;        // its bytes before the change
  std::size_t after = 0;         // and after it
  std::size_t others = 0;        // for a page's change: the bytes, after the change, of the
                                 // other roots that share the root's page allowance
};

// ERROR_SUCCESS when the change may be made, else ERROR_REGISTRY_QUOTA_LIMIT with `why` set
// (`rootName` is how `why` names the root). A change that does not make its root bigger always
// may; one that does may take the root up to its budget, and, while this thread makes a page's
// changes, the roots that share the page allowance up to that allowance together.
LONG JudgeRegistryGrowth(const RegistryGrowth& growth, const std::string& rootName,
                         std::string& why);

}  // namespace lumen::win
