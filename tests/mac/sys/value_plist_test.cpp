#include <gtest/gtest.h>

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

TEST(PropertyList, RefusesWhatIsNoPropertyList) {
  EXPECT_FALSE(PropertyListData(Value(Dictionary{{"n", Null{}}}), PropertyListFormat::kXml));
  EXPECT_FALSE(PropertyListFromData(""));
  EXPECT_FALSE(PropertyListFromData("hello, world"));
  EXPECT_FALSE(PropertyListFromData("bplist00\x01\x02"));
}

}  // namespace
}  // namespace lumen::mac
