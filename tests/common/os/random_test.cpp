#include "common/os/random.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

namespace lumen::os {
namespace {

// Every byte is written: a buffer large enough to hold each value many times over holds them
// all, which a short fill, a zeroed tail or a stuck generator would not.
TEST(FillRandom, FillsTheWholeBufferWithFreshBytes) {
  std::vector<std::uint8_t> big(1 << 16, 0);
  ASSERT_TRUE(FillRandom(big).ok());
  std::bitset<256> seen;
  for (std::uint8_t b : big) seen.set(b);
  EXPECT_EQ(seen.count(), 256u);
  std::bitset<256> tail;
  for (std::size_t i = big.size() - 4096; i < big.size(); ++i) tail.set(big[i]);
  EXPECT_EQ(tail.count(), 256u) << "the end of the buffer was not filled";

  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_TRUE(FillRandom(first).ok());
  ASSERT_TRUE(FillRandom(second).ok());
  EXPECT_NE(first, second);
  EXPECT_TRUE(FillRandom(std::span<std::uint8_t>()).ok());
}

}  // namespace
}  // namespace lumen::os
