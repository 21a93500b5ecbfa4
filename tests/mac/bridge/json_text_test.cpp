/*
 * Checks the JSON text writer and reader as a pair. Writer cases pin an exact layout, the escape
 * set and number formatting; reader cases compare DictionaryWithJSONString against an expected
 * Dictionary, where nullopt means the text must be rejected. Further tests bound nesting depth and
 * show numbers read as exact Decimals with booleans kept apart from 1 and 0.
 */
#include "mac/bridge/json_text.h"

#include <gtest/gtest.h>

namespace lumen::mac {
namespace {

struct WriteCase {
  const char* name;
  Dictionary input;
  std::string text;
};

// Each member starts on a new line with one tab per nesting level and a space; the closing brace
// follows the last value directly and arrays stay on one line. Numbers print in plain decimal:
// 1e21 as 22 digits, "1.50E3" as 1500.
TEST(JsonTextWriter, WritesTheFixedLayout) {
  const WriteCase cases[] = {
      {"empty", Dictionary{}, "{}"},
      {"one member", Dictionary{{"status", 0}}, "{\n \"status\" : 0}"},
      {"two members", Dictionary{{"progress", 1024}, {"total", 2048}},
       "{\n \"progress\" : 1024,\n \"total\" : 2048}"},
      {"booleans apart from 0 and 1", Dictionary{{"t", true}, {"f", false}, {"one", 1}, {"zero", 0}},
       "{\n \"t\" : true,\n \"f\" : false,\n \"one\" : 1,\n \"zero\" : 0}"},
      {"numbers in plain decimal",
       Dictionary{{"neg", -1}, {"half", 0.5}, {"big", 1e21}, {"small", 1.25e-7}, {"dec", *Decimal::Parse("1.50E3")}},
       "{\n \"neg\" : -1,\n \"half\" : 0.5,\n \"big\" : 1000000000000000000000,\n \"small\" : 0.000000125,\n"
       " \"dec\" : 1500}"},
      {"null and empty array", Dictionary{{"n", Null{}}, {"a", Array{}}}, "{\n \"n\" : null,\n \"a\" : []}"},
      {"array on one line", Dictionary{{"a", Array{1, "x", true}}}, "{\n \"a\" : [1, \"x\", true]}"},
      {"nested object one tab deeper",
       Dictionary{{"outer", Dictionary{{"inner", 1}, {"deep", Dictionary{{"k", "v"}}}}}, {"after", 2}},
       "{\n \"outer\" : {\n\t \"inner\" : 1,\n\t \"deep\" : {\n\t\t \"k\" : \"v\"}},\n \"after\" : 2}"},
      {"object inside an array", Dictionary{{"a", Array{Dictionary{{"k", 1}}}}}, "{\n \"a\" : [{\n\t \"k\" : 1}]}"},
      {"escaped key", Dictionary{{"a\"b", "/"}}, "{\n \"a\\\"b\" : \"/\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonStringValue(c.input), c.text) << c.name;
}

// Only quote, backslash, \n, \b, \f, \r and \t get escapes; other control bytes, non-ASCII bytes
// and "/" pass through unchanged.
TEST(JsonTextWriter, EscapesOnlyItsTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\\n", "\"a\\\"b\\\\\\n\""},
      {"\b\f\r\t", "\"\\b\\f\\r\\t\""},
      {std::string("\x01\x1f", 2), std::string("\"\x01\x1f\"", 4)},  // other controls as they are
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},    // no \u escapes
      {"http://x/y", "\"http://x/y\""},                                // "/" not escaped
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonStringForString(in), out);
}

// Level n gives a line break and n tabs, level -1 nothing, which is why the -1 writer yields "{
// \"a\" : 1}" on one line. A Data value writes as empty text.
TEST(JsonTextWriter, IndentationAndLoneValues) {
  EXPECT_EQ(JsonIndentStringForLevel(-1), "");
  EXPECT_EQ(JsonIndentStringForLevel(0), "\n");
  EXPECT_EQ(JsonIndentStringForLevel(2), "\n\t\t");
  EXPECT_EQ(JsonStringValueWithIndentLevel(Dictionary{{"a", 1}}, -1), "{ \"a\" : 1}");
  EXPECT_EQ(JsonStringForArray(Array{}, 0), "[]");
  EXPECT_EQ(JsonStringForValue(Value(Data{"xy"}), 0), "");
}

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Dictionary> expected;
};

TEST(JsonTextReader, AcceptsWhatTheLenientScannerAccepts) {
  const ReadCase cases[] = {
      {"own output", "{\n \"progress\" : 1024,\n \"total\" : 2048}",
       Dictionary{{"progress", 1024}, {"total", 2048}}},
      {"text before the brace", "garbage {\"a\":1}", Dictionary{{"a", 1}}},
      {"no comma between members", "{\"a\":1 \"b\":2}", Dictionary{{"a", 1}, {"b", 2}}},
      {"comma after the last member", "{\"a\":1,}", Dictionary{{"a", 1}}},
      {"repeated key keeps the last", "{\"a\":1,\"a\":2}", Dictionary{{"a", 2}}},
      {"empty object", " { } ", Dictionary{}},
      {"all kinds",
       "{\"s\":\"x\",\"t\":true,\"f\":false,\"n\":null,\"num\":-1.5e2,\"arr\":[1,[2],{\"k\":\"v\"}],\"o\":{}}",
       Dictionary{{"s", "x"},
                  {"t", true},
                  {"f", false},
                  {"n", Null{}},
                  {"num", -150},
                  {"arr", Array{1, Array{2}, Dictionary{{"k", "v"}}}},
                  {"o", Dictionary{}}}},
      {"upper-case \\u escape", "{\"e\":\"\\u00E9\"}", Dictionary{{"e", "\xc3\xa9"}}},
      {"surrogate pair", "{\"e\":\"\\uD83D\\uDE00\"}", Dictionary{{"e", "\xf0\x9f\x98\x80"}}},
      {"backslash slash kept", "{\"p\":\"a\\/b\"}", Dictionary{{"p", "a\\/b"}}},
      {"the escape table", "{\"e\":\"\\\"\\\\\\b\\f\\n\\r\\t\"}", Dictionary{{"e", "\"\\\b\f\n\r\t"}}},
      {"array without commas", "{\"a\":[1 2]}", Dictionary{{"a", Array{1, 2}}}},
      {"unicode white space", "{\xc2\xa0\"a\"\xe3\x80\x80:1}", Dictionary{{"a", 1}}},
      {"lower-case \\u escape fails", "{\"e\":\"\\u00e9\"}", std::nullopt},
      {"short \\u escape fails", "{\"e\":\"\\u0E\"}", std::nullopt},
      {"no brace at all", "[1,2]", std::nullopt},
      {"member without colon", "{\"a\" 1}", std::nullopt},
      {"unterminated string", "{\"a\":\"abc", std::nullopt},
      {"unterminated array", "{\"a\":[1,2", std::nullopt},
      {"missing closing brace", "{\"a\":1", std::nullopt},
      {"bare word value", "{\"a\":yes}", std::nullopt},
      {"empty text", "", std::nullopt},
      // A cut multi-byte sequence at the very end is no white space to skip past the end.
      {"cut UTF-8 after a colon", std::string("{\"a\":\xe2\x80", 8), std::nullopt},
      {"cut UTF-8 before a brace", std::string("\xe2\x80", 2), std::nullopt},
      {"exponent beyond the decimal range", "{\"a\":2e477777}", std::nullopt},
      {"exponent below the decimal range", "{\"a\":2e-477777}", Dictionary{{"a", 0}}},
      {"largest exponent kept", "{\"a\":1e127}", Dictionary{{"a", Decimal{false, "1", 127}}}},
  };
  for (const auto& c : cases) {
    auto got = DictionaryWithJSONString(c.text);
    // The assertion ends the test on a mismatch, so *c.expected below is reached only when both
    // sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name << ": " << JsonStringValue(*got);
    }
  }
}

// Depth 500 parses and 513 fails; 200000 unclosed brackets or nested objects must be refused by
// that bound rather than by running out of stack.
TEST(JsonTextReader, NestingIsBoundedNotAStackOverflow) {
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto within = DictionaryWithJSONString(nested(500));
  ASSERT_TRUE(within);
  const Value* v = within->Find("a");
  int depth = 0;
  // The innermost empty array ends the walk but is counted, so 500 brackets give depth 500.
  while (v && v->IsArray()) {
    ++depth;
    v = v->AsArray().empty() ? nullptr : &v->AsArray()[0];
  }
  EXPECT_EQ(depth, 500);
  EXPECT_FALSE(DictionaryWithJSONString(nested(513)));
  EXPECT_FALSE(DictionaryWithJSONString("{\"a\":" + std::string(200000, '[')));
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"k\":";
  EXPECT_FALSE(DictionaryWithJSONString(objects));
}

TEST(JsonTextReader, KeepsNumbersExactAndBooleansApart) {
  auto d = DictionaryWithJSONString("{\"big\":123456789012345678901234567890,\"b\":true,\"one\":1,\"frac\":0.10}");
  ASSERT_TRUE(d);
  const Value* big = d->Find("big");
  ASSERT_TRUE(big && big->kind() == Value::Kind::kDecimal);
  // Thirty digits exceed any 64-bit integer yet stay exact; on writing, "0.10" loses its trailing
  // zero as "0.1".
  EXPECT_EQ(big->AsDecimal().ToPlainString(), "123456789012345678901234567890");
  EXPECT_TRUE(d->Find("b")->IsBoolean());
  EXPECT_FALSE(d->Find("one")->IsBoolean());
  // Reading and writing again gives the same text: booleans stay words, numbers stay numbers.
  EXPECT_EQ(JsonStringValue(*d),
            "{\n \"big\" : 123456789012345678901234567890,\n \"b\" : true,\n \"one\" : 1,\n \"frac\" : 0.1}");
}

}  // namespace
}  // namespace lumen::mac
