#include "common/os/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace lumen::os {

// The system's preferred generator: no algorithm handle to open, and no fallback is needed,
// since it has no way to be refused the way getrandom can be.
Result<> FillRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return Failure{EIO, std::string("no random bytes: BCryptGenRandom: status ") + code};
    }
    done += chunk;
  }
  return {};
}

}  // namespace lumen::os
