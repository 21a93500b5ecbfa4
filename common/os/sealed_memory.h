#pragma once
// Bytes handed from one process to another by a file descriptor: an anonymous file in memory,
// sealed once written, so that the receiver may trust its size and contents to stay as they are
// while it reads them, whatever the sender does next. Neither side maps it: the bytes are copied
// in once, by the sender, and out once, by the receiver.
#include <cstdint>
#include <span>

#include "common/result.h"

namespace lumen::os {

// A new sealed file holding `bytes`, its offset at the start; the caller owns the descriptor
// (close-on-exec).
Result<int> SealedMemoryFile(std::span<const std::uint8_t> bytes);

// The size of `fd` when it is a file sealed against writing, growing and shrinking; a failure
// for any other descriptor (a pipe, a plain file, an unsealed memory file).
Result<std::uint64_t> SealedMemorySize(int fd);

}  // namespace lumen::os
