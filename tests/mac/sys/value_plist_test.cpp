#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "mac/sys/property_list.h"
#include "mac/sys/value.h"

namespace lumen::mac {
namespace {

TEST(Decimal, PlainDecimalForm) {
  const std::pair<const char*, const char*> parsed[] = {
      {"0", "0"},       {"-0", "0"},          {"200", "200"},          {"-1", "-1"},
      {"0.5", "0.5"},   {"1.50", "1.5"},      {"1.5e3", "1500"},       {"12E-5", "0.00012"},
      {"007", "7"},     {"-3.25e+1", "-32.5"}, {"123456789012345678901234567890123456789012", "123456789012345678901234567890123456780000"},
  };
  for (const auto& [in, out] : parsed) {
    auto d = Decimal::Parse(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(d->ToPlainString(), out) << in;
  }
  for (const char* bad : {"", "-", ".", "1x", "e5", "1e"}) EXPECT_FALSE(Decimal::Parse(bad)) << bad;
  // The power of ten fits one signed byte: past its top a number has no exact form, past its
  // bottom it is zero. Exponents of any length are read without overflowing.
  const struct {
    const char* text;
    std::optional<int> exponent;  // nothing: no number; 0 with digits "0": zero
  } powers[] = {
      {"1e127", 127},  {"10e126", 127}, {"1e128", std::nullopt}, {"10e127", std::nullopt},
      {"1e-128", -128}, {"100e-130", -128}, {"1e-129", 0},  {"0.1e-128", 0},
      {"1e99999999999999999999", std::nullopt}, {"1e-99999999999999999999", 0},
  };
  for (const auto& p : powers) {
    auto d = Decimal::Parse(p.text);
    ASSERT_EQ(d.has_value(), p.exponent.has_value()) << p.text;
    if (!d) continue;
    EXPECT_EQ(d->exponent, *p.exponent) << p.text;
    EXPECT_EQ(d->digits, *p.exponent == 0 ? "0" : "1") << p.text;
  }
  EXPECT_EQ(Decimal::FromInteger(INT64_MIN).ToPlainString(), "-9223372036854775808");
  EXPECT_EQ(Decimal::FromDouble(0.1).ToPlainString(), "0.1");
  EXPECT_EQ(Decimal::FromDouble(-2.5e-3).ToPlainString(), "-0.0025");
}

TEST(Value, BooleansStayApartFromNumbers) {
  EXPECT_FALSE(Value(true) == Value(1));
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(*Decimal::Parse("1.0")) == Value(1));
  // Copies do not share changes.
  Value a = Dictionary{{"k", Array{1}}};
  Value b = a;
  b.AsDictionary().Find("k")->AsArray().push_back(2);
  EXPECT_EQ(a.AsDictionary().Find("k")->AsArray().size(), 1u);
  EXPECT_EQ(b.AsDictionary().Find("k")->AsArray().size(), 2u);
}

TEST(Value, BoolValueAsThePlatformReadsIt) {
  const std::pair<Value, bool> cases[] = {
      {Value(true), true},   {Value(false), false}, {Value(2), true},      {Value(0), false},
      {Value("YES"), true},  {Value("true"), true}, {Value("1"), true},    {Value("no"), false},
      {Value("0"), false},   {Value(""), false},    {Value(Null{}), false}, {Value(0.0), false},
      {Value("9"), true},    {Value("-1"), true},   {Value("007"), true},  {Value("00"), false},
      {Value(" \ty"), true}, {Value("n"), false},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(v.BoolValue(), expected);
}

TEST(PropertyList, RoundTripsEveryKindInBothFormats) {
  Dictionary d{{"startupMode", true},
               {"cameraMode", false},
               {"autowakeDelay", 600},
               {"negative", -5},
               {"real", 2.5},
               {"name", "caf\xc3\xa9"},
               {"data", Data{std::string("\x00\x01\xff", 3)}},
               {"date", Date{700000000}},  // XML dates hold whole seconds
               {"list", Array{1, "two", Array{}, Dictionary{}}},
               {"nested", Dictionary{{"z", 1}, {"a", 2}}}};
  for (auto format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    auto bytes = PropertyListData(Value(d), format);
    ASSERT_TRUE(bytes);
    auto back = PropertyListFromData(*bytes);
    ASSERT_TRUE(back && back->IsDictionary());
    EXPECT_EQ(back->AsDictionary(), d);
    EXPECT_TRUE(back->AsDictionary().Find("startupMode")->IsBoolean());
    EXPECT_EQ(back->AsDictionary().Find("negative")->AsInteger(), -5);
    // Key order survives.
    std::vector<std::string> keys;
    for (const auto& [k, v] : back->AsDictionary()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "startupMode");
    EXPECT_EQ(keys.back(), "nested");
  }
  auto xml = PropertyListData(Value(Dictionary{{"powerDown", true}}), PropertyListFormat::kXml);
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<key>powerDown</key>"), std::string::npos);
  EXPECT_NE(xml->find("<true/>"), std::string::npos);
}

// What an XML property list cannot carry, and what it can, on either side of each bound: the C0
// controls but tab, line feed and carriage return; U+FFFE and U+FFFF; and every way bytes can
// fail to be UTF-8. Keys are held to the same rule as values.
TEST(PropertyList, TextOnEitherSideOfWhatXmlCanCarry) {
  const struct {
    std::string text;
    bool carried;
  } cases[] = {
      {"\t\n\r", true},
      {"\x1F", false},
      {" ", true},
      {std::string(1, '\0'), false},
      {"\x08", false},
      {"\x7F", true},
      {"\xC2\x80", true},           {"\xC1\xBF", false},          // U+0080; U+007F overlong
      {"\xE0\xA0\x80", true},       {"\xE0\x9F\xBF", false},      // U+0800; U+07FF overlong
      {"\xF0\x90\x80\x80", true},   {"\xF0\x8F\xBF\xBF", false},  // U+10000; U+FFFF overlong
      {"\xED\x9F\xBF", true},       {"\xED\xA0\x80", false},      // U+D7FF; U+D800
      {"\xEE\x80\x80", true},       {"\xED\xBF\xBF", false},      // U+E000; U+DFFF
      {"\xEF\xBF\xBD", true},       {"\xEF\xBF\xBE", false},      // U+FFFD; U+FFFE
      {"\xEF\xBF\xBF", false},                                  // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},   {"\xF4\x90\x80\x80", false},  // U+10FFFF; U+110000
      {"a\xC3\xA9", true},          {"a\xC3", false},              // whole; cut short
      {"\xE2\x82", false},          {"\xE2\x82x", false},
      {"\xC3(", false},              {"\x80", false},
      {"\xF8\x88\x80\x80\x80", false},       {"\xF9\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.text);
    for (const Dictionary& d : {Dictionary{{"k", c.text}}, Dictionary{{c.text, 1}}}) {
      auto bytes = PropertyListData(Value(d), PropertyListFormat::kXml);
      ASSERT_EQ(bytes.has_value(), c.carried) << what;
      if (!bytes) continue;
      auto back = PropertyListFromData(*bytes);
      ASSERT_TRUE(back && back->IsDictionary()) << what;
      EXPECT_EQ(back->AsDictionary(), d) << what;
    }
  }
}

// Integers keep their kind up to the end of each range; one past it they become what the next
// range holds.
TEST(PropertyList, IntegersOnEitherSideOfEachRange) {
  const auto decimal = [](const char* text) { return Value(*Decimal::Parse(text)); };
  const struct {
    Value written;
    Value::Kind kind;  // as read back
    const char* plain;
  } cases[] = {
      {Value(INT64_MAX), Value::Kind::kInteger, "9223372036854775807"},
      {decimal("9223372036854775808"), Value::Kind::kDecimal, "9223372036854775808"},
      {decimal("18446744073709551615"), Value::Kind::kDecimal, "18446744073709551615"},
      {decimal("1e19"), Value::Kind::kDecimal, "10000000000000000000"},
      {decimal("18446744073709551616"), Value::Kind::kReal, "18446744073709552000"},
      {Value(INT64_MIN), Value::Kind::kInteger, "-9223372036854775808"},
      {decimal("-9223372036854775808"), Value::Kind::kInteger, "-9223372036854775808"},
      {decimal("-9223372036854775809"), Value::Kind::kReal, "-9223372036854776000"},
      {decimal("-1"), Value::Kind::kInteger, "-1"},
  };
  for (auto format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    for (const auto& c : cases) {
      auto bytes = PropertyListData(Value(Dictionary{{"n", c.written}}), format);
      ASSERT_TRUE(bytes) << c.plain;
      auto back = PropertyListFromData(*bytes);
      ASSERT_TRUE(back && back->IsDictionary()) << c.plain;
      const Value* n = back->AsDictionary().Find("n");
      ASSERT_TRUE(n) << c.plain;
      EXPECT_EQ(n->kind(), c.kind) << c.plain << (format == PropertyListFormat::kXml ? " xml" : " binary");
      EXPECT_EQ(n->NumberAsDecimal().ToPlainString(), c.plain) << c.plain;
    }
  }
}

// Dates are kept as whole seconds in 32 bits: the range's ends are written, a second past either
// end (or no number at all) is refused.
TEST(PropertyList, DatesOnEitherSideOfTheSecondsAFileHolds) {
  const struct {
    double seconds;
    bool written;
  } cases[] = {
      {2147483647.0, true},  {2147483647.5, true},  {2147483648.0, false},
      {-2147483648.0, true}, {-2147483648.5, false}, {-2147483649.0, false},
      {std::nan(""), false}, {HUGE_VAL, false},
  };
  for (auto format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    for (const auto& c : cases) {
      auto bytes = PropertyListData(Value(Dictionary{{"d", Date{c.seconds}}}), format);
      ASSERT_EQ(bytes.has_value(), c.written) << c.seconds;
      if (!bytes) continue;
      auto back = PropertyListFromData(*bytes);
      ASSERT_TRUE(back && back->IsDictionary()) << c.seconds;
      // XML keeps whole seconds only.
      const double seconds = back->AsDictionary().Find("d")->AsDate().seconds_since_2001;
      EXPECT_EQ(std::floor(seconds), std::floor(c.seconds)) << c.seconds;
    }
  }
}

TEST(PropertyList, RefusesWhatIsNoPropertyList) {
  EXPECT_FALSE(PropertyListData(Value(Dictionary{{"n", Null{}}}), PropertyListFormat::kXml));
  EXPECT_FALSE(PropertyListFromData(""));
  EXPECT_FALSE(PropertyListFromData("hello, world"));
  EXPECT_FALSE(PropertyListFromData("bplist00\x01\x02"));
}

}  // namespace
}  // namespace lumen::mac
