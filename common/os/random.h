#pragma once
// Unpredictable bytes from the kernel, for secrets, identifiers and names that must not clash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace lumen::os {

// Fills `out` completely or fails; never returns fewer bytes than asked. Falls back to
// /dev/urandom where the system call is refused (an old kernel, a strict seccomp filter).
Result<> FillRandom(std::span<std::uint8_t> out);

}  // namespace lumen::os
