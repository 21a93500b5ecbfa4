#include "camera/vendor_pages.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumen::camera {
namespace {

std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> Tail(const SCSI_ZMBUSBMODE_STD_DATA& page) {
  auto all = AsBytes(page);
  return {all.begin() + 8, all.end()};
}

TEST(CommandBlocks, ModeSenseAndSelectAreByteExact) {
  EXPECT_EQ(Bytes(ModeSense10Cdb(0x25, 17)),
            (std::vector<std::uint8_t>{0x5A, 0, 0x25, 0, 0, 0, 0, 0x00, 0x11, 0}));
  EXPECT_EQ(Bytes(ModeSense10Cdb(0x26, 29)),
            (std::vector<std::uint8_t>{0x5A, 0, 0x26, 0, 0, 0, 0, 0x00, 0x1D, 0}));
  // Allocation length is big-endian, and the page control bits stay 00 (current values).
  EXPECT_EQ(Bytes(ModeSense10Cdb(0xE9, 0x012C)),
            (std::vector<std::uint8_t>{0x5A, 0, 0x29, 0, 0, 0, 0, 0x01, 0x2C, 0}));
  EXPECT_EQ(Bytes(ModeSelect10Cdb(17)),
            (std::vector<std::uint8_t>{0x55, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0}));
  EXPECT_EQ(Bytes(ModeSelect10Cdb(24)),
            (std::vector<std::uint8_t>{0x55, 0, 0, 0, 0, 0, 0, 0x00, 0x18, 0}));
}

struct BuildCase {
  const char* name;
  UsbModeRequestValues values;
  std::vector<std::uint8_t> bytes8to16;
};

TEST(BuildUsbModePage, WritesTheDocumentedBytes) {
  const BuildCase cases[] = {
      {"camera permanent power down 605", {true, false, false, true, true, 605},
       {0x25, 0x07, 0x84, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00}},
      {"no power down drops the delay", {true, false, false, false, false, 900},
       {0x25, 0x07, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"delay below ten rounds to zero", {false, true, false, true, false, 9},
       {0x25, 0x07, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"startup without permanence", {false, true, false, false, false, 0},
       {0x25, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"memory mode permanent", {false, false, true, false, true, 0},
       {0x25, 0x07, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"all flags, big delay is big-endian", {true, true, true, true, true, 0xFFFFFFFFu},
       {0x25, 0x07, 0x87, 0x01, 0x19, 0x99, 0x99, 0x99, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = BuildUsbModePage(c.values);
    EXPECT_EQ(Tail(page), c.bytes8to16);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(page.header[i], 0) << i;
    const auto positional = BuildUsbModePage(c.values.cameraMode, c.values.startupMode,
                                             c.values.memoryMode, c.values.powerDown,
                                             c.values.permanent, c.values.autowakeDelay);
    EXPECT_EQ(Tail(positional), c.bytes8to16);
  }
}

TEST(DecodeUsbModePage, ReportsBitsAndTheRawLittleEndianDelay) {
  SCSI_ZMBUSBMODE_STD_DATA page{};
  page.modeFlags = 0x05;
  page.capabilities = 0x03;
  page.autoWakeup[3] = 0x3C;
  const auto r = DecodeUsbModePage(page);
  EXPECT_TRUE(r.cameraMode);
  EXPECT_TRUE(r.startupMode);
  EXPECT_FALSE(r.memoryMode);
  EXPECT_TRUE(r.supportsAutoPowerCycle);
  EXPECT_TRUE(r.supportsVariableAutoWakeup);
  EXPECT_FALSE(r.isCompositeDevice);
  EXPECT_EQ(r.AutoWakeupUnsigned(), 1006632960u);

  page.autoWakeup[3] = 0x80;
  page.capabilities = 0x04;
  page.modeFlags = 0x82;
  const auto high = DecodeUsbModePage(page);
  EXPECT_EQ(high.AutoWakeupSigned(), -2147483647 - 1);
  EXPECT_EQ(high.AutoWakeupUnsigned(), 2147483648u);
  EXPECT_TRUE(high.isCompositeDevice);
  EXPECT_TRUE(high.memoryMode);
  EXPECT_FALSE(high.supportsAutoPowerCycle);
}

TEST(DecodeUsbModePage, APageWrittenWithDelay600ReadsBackUnscaledAndSwapped) {
  const auto written = BuildUsbModePage(false, false, false, true, false, 600);
  EXPECT_EQ(DecodeUsbModePage(written).AutoWakeupSigned(), 1006632960);
}

TEST(UsbModePageFromBytes, ShortInputIsZeroFilled) {
  const std::uint8_t bytes[] = {0, 0x0F, 0, 0, 0, 0, 0, 0, 0x25, 0x07, 0x04};
  const auto page = UsbModePageFromBytes(bytes);
  EXPECT_EQ(page.header[1], 0x0F);
  EXPECT_EQ(page.modeFlags, 0x04);
  EXPECT_EQ(page.capabilities, 0);
}

TEST(TimePage, FourteenDigitsBehindTheHeader) {
  std::tm t{};
  t.tm_year = 2009 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  const auto page = BuildTimePage(t);
  std::vector<std::uint8_t> expected(8, 0);
  expected.push_back(0x29);
  expected.push_back(0x0E);
  for (char c : std::string("20090307140509")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(Bytes(AsBytes(page)), expected);
  EXPECT_EQ(TimePageDigits(page), "20090307140509");

  // A year that does not fit four digits fails to format: its field stays zero, the time stays.
  t.tm_year = 10000 - 1900;
  const auto far = BuildTimePage(t);
  EXPECT_EQ(std::string(far.date, 8), std::string(8, '\0'));
  EXPECT_EQ(std::string(far.time, 6), "140509");
}

TEST(TimePage, NowCarriesDigitsAndNonDigitsAreNotAClock) {
  auto page = BuildTimePageNow();
  EXPECT_EQ(page.pageCode, 0x29);
  ASSERT_TRUE(TimePageDigits(page).has_value());
  page.time[5] = 'x';
  EXPECT_FALSE(TimePageDigits(page).has_value());
}

TEST(MacModeSenseSize, AddsEightToTheModeDataLength) {
  const std::uint8_t header[] = {0x00, 0x0F, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(MacModeSenseSize(header), 23u);
  const std::uint8_t big[] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(MacModeSenseSize(big), 264u);
}

TEST(Hex, RoundTripsAndRejectsGarbage) {
  const std::uint8_t bytes[] = {0x00, 0x25, 0xAB, 0xFF};
  EXPECT_EQ(ToHex(bytes), "0025abff");
  auto back = FromHex("0025ABff");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()),
            std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_FALSE(FromHex("abc").has_value());
  EXPECT_FALSE(FromHex("zz").has_value());
}

}  // namespace
}  // namespace lumen::camera
