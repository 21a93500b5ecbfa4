#include "camera/model_string.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumen::camera {
namespace {

// A model page as a device would transfer it, in a buffer of `size` bytes (zero beyond).
std::vector<std::uint8_t> ModelPage(const std::string& text, std::size_t size,
                                    int lengthByte = -1) {
  std::vector<std::uint8_t> page(size, 0);
  if (size > 8) page[8] = 0x26;
  if (size > 9) page[9] = static_cast<std::uint8_t>(lengthByte < 0 ? text.size() : lengthByte);
  for (std::size_t i = 0; i < text.size() && 10 + i < size; ++i)
    page[10 + i] = static_cast<std::uint8_t>(text[i]);
  return page;
}

TEST(WindowsModel, EighteenFitsTheFirstReadNineteenNeedsASecond) {
  const auto eighteen = ModelPage(std::string(18, 'A'), kModelFirstReadLength);
  EXPECT_FALSE(ModelSecondReadLength(eighteen).has_value());
  EXPECT_EQ(WindowsModelBytes(eighteen, 18), std::string(18, 'A'));

  const std::string long_model = "ZC-1000 Ultra Wide X";  // 20 characters
  const auto first = ModelPage(long_model, kModelFirstReadLength);
  ASSERT_EQ(ModelSecondReadLength(first), 30);
  EXPECT_EQ(ShortModelText(first), long_model.substr(0, 18));

  const auto nineteen = ModelPage(std::string(19, 'B'), kModelFirstReadLength);
  EXPECT_EQ(ModelSecondReadLength(nineteen), 29);

  const auto second = ModelPage(long_model, 30);
  EXPECT_EQ(WindowsModelBytes(second, 20), long_model);
}

TEST(WindowsModel, LengthsAreClampedToWhatTheBufferHolds) {
  // Second read claiming more than the first did: never more than N.
  auto grown = ModelPage("ABCDEFGHIJKLMNOPQRSTUV", 32, 25);
  EXPECT_EQ(WindowsModelBytes(grown, 22), "ABCDEFGHIJKLMNOPQRSTUV");
  // A length byte past the buffer's end cannot read beyond it.
  auto lying = ModelPage("XYZ", 14, 200);
  EXPECT_EQ(WindowsModelBytes(lying, 200), std::string("XYZ\0", 4));
  EXPECT_EQ(WindowsModelBytes(std::vector<std::uint8_t>(5, 0), 18), "");
}

TEST(WindowsModel, EmptyPageAndBytesKeptAsTheyAre) {
  EXPECT_EQ(WindowsModelBytes(ModelPage("", kModelFirstReadLength), 18), "");
  // Nothing is trimmed; every byte becomes one wide character.
  const std::string raw("\x01" "Cam" "\xE9" " ", 6);
  const auto page = ModelPage(raw, kModelFirstReadLength);
  const auto bytes = WindowsModelBytes(page, 18);
  EXPECT_EQ(bytes, raw);
  EXPECT_EQ(WidenModelBytes(bytes), std::wstring(L"\x01" L"Cam" L"\xE9" L" "));
}

TEST(WindowsModel, ShortTextStopsAtAZeroByte) {
  auto page = ModelPage(std::string(25, 'Q'), kModelFirstReadLength);
  page[13] = 0;
  EXPECT_EQ(ShortModelText(page), "QQQ");
}

TEST(MacModel, TrimsControlCharactersAndDecodesLatin1) {
  const auto page = ModelPage(std::string("\n\x01" " Cam" "\xE9" "\x7F" "\0", 8), 40);
  EXPECT_EQ(MacModelFromPage(page, 40), " Cam\xC3\xA9");
}

TEST(MacModel, SizeRules) {
  const auto page = ModelPage("ZC-100", 16);
  EXPECT_FALSE(MacModelFromPage(page, 10).has_value());
  EXPECT_EQ(MacModelFromPage(page, 16), "ZC-100");
  // N is cut to the computed size minus ten.
  EXPECT_EQ(MacModelFromPage(page, 13), "ZC-");
  EXPECT_EQ(MacModelFromPage(ModelPage("", 16), 16), "");
}

}  // namespace
}  // namespace lumen::camera
