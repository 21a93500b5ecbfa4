/*
 * Checks that SealedMemoryFile returns a descriptor holding exactly the given bytes, which can be
 * read back in full, while writes, shrinking, growing and changes to its seals all fail. It also
 * checks that SealedMemorySize gives a size only for a memory file sealed against writing, growing
 * and shrinking, and refuses an unsealed or partly sealed memory file, a pipe, a plain file and
 * -1.
 */
#include "common/os/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumen::os {
namespace {

// Reads from the current offset to end of file; a read error ends the loop just as end of file
// does.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST(SealedMemory, HoldsTheBytesAndNoOneCanChangeThem) {
  // Empty, one byte, a NUL inside (its length is given so that all 10 bytes are kept) and 1 MiB.
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("nul\0inside", 10),
                                  std::string(1 << 20, 'x')}) {
    Result<int> fd = SealedMemoryFile({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(fd.ok()) << fd.message();
    Result<std::uint64_t> size = SealedMemorySize(*fd);
    ASSERT_TRUE(size.ok()) << size.message();
    EXPECT_EQ(*size, bytes.size());
    EXPECT_TRUE(ReadAll(*fd) == bytes) << "the bytes read back differ";
    // The sender's own descriptor cannot change what the receiver reads.
    EXPECT_EQ(pwrite(*fd, "y", 1, 0), -1);
    // An empty file would need a negative length, which fails for its own reason, so the shrink
    // seal is checked only when there are bytes.
    if (!bytes.empty()) {
      EXPECT_NE(ftruncate(*fd, static_cast<off_t>(bytes.size()) - 1), 0);
    }
    EXPECT_NE(ftruncate(*fd, static_cast<off_t>(bytes.size()) + 1), 0);
    // F_SEAL_SEAL means the set of seals can no longer change.
    EXPECT_NE(fcntl(*fd, F_GET_SEALS) & F_SEAL_SEAL, 0);
    close(*fd);
  }
}

TEST(SealedMemory, AnythingElseHasNoTrustedSize) {
  // A memory file its sender may still change, a pipe, a plain file.
  const int loose = memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(loose, 0);
  ASSERT_EQ(write(loose, "abc", 3), 3);
  EXPECT_FALSE(SealedMemorySize(loose).ok());
  // Sealed against writing but not against shrinking: still not trusted.
  ASSERT_EQ(fcntl(loose, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW), 0);
  EXPECT_FALSE(SealedMemorySize(loose).ok());
  ASSERT_EQ(fcntl(loose, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  EXPECT_TRUE(SealedMemorySize(loose).ok());
  close(loose);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_FALSE(SealedMemorySize(pipeEnds[0]).ok());
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  char name[] = "/tmp/lumen-sealed-XXXXXX";
  const int plain = mkstemp(name);
  ASSERT_GE(plain, 0);
  // The open descriptor still works after unlinking, and nothing is left behind in /tmp.
  unlink(name);
  EXPECT_FALSE(SealedMemorySize(plain).ok());
  close(plain);
  EXPECT_FALSE(SealedMemorySize(-1).ok());
}

}  // namespace
}  // namespace lumen::os
