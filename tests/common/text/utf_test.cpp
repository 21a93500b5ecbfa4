#include "common/text/utf.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "common/text/utf16le.h"

namespace lumen::text {
namespace {

// Whether wide text is UTF-16 (Windows) or holds a code point per character (Linux). The
// expected wide text below is spelled as wide literals, which the compiler encodes either way.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

TEST(Utf, RoundTripsEveryPlane) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7";  // a é € 📷
  const std::wstring wide = Utf8ToWide(text);
  ASSERT_EQ(wide, std::wstring(L"a\u00E9\u20AC\U0001F4F7"));
  EXPECT_EQ(WideToUtf8(wide), text);
  EXPECT_EQ(wide.size(), kWideIsUtf16 ? 5u : 4u);
}

// Two wide units that make a surrogate pair are one character on Windows, and two lone
// surrogates on Linux; a unit that is not half of a pair is lone on both.
TEST(Utf, SurrogatePairsOnlyWhereWideTextIsUtf16) {
  constexpr const char* R = "\xEF\xBF\xBD";
  const struct {
    std::wstring wide;
    std::string utf16;  // WideToUtf8 where wide text is UTF-16
    std::string utf32;  // and where it is not
  } cases[] = {
      {{wchar_t(0xD83C), wchar_t(0xDF0D)}, "\xF0\x9F\x8C\x8D", std::string(R) + R},
      {{wchar_t(0xD800), wchar_t(0xDC00)}, "\xF0\x90\x80\x80", std::string(R) + R},
      {{wchar_t(0xDBFF), wchar_t(0xDFFF)}, "\xF4\x8F\xBF\xBF", std::string(R) + R},
      {{wchar_t(0xDC00), wchar_t(0xD800)}, std::string(R) + R, std::string(R) + R},  // the wrong way round
      {{wchar_t(0xD83D), L'a'}, std::string(R) + "a", std::string(R) + "a"},       // a high one alone...
      {{L'a', wchar_t(0xD83D)}, std::string("a") + R, std::string("a") + R},       // ...at the end
      {{wchar_t(0xD7FF), wchar_t(0xDC00)}, std::string("\xED\x9F\xBF") + R, std::string("\xED\x9F\xBF") + R},
      {{wchar_t(0xDBFF), wchar_t(0xE000)}, std::string(R) + "\xEE\x80\x80", std::string(R) + "\xEE\x80\x80"},
  };
  for (const auto& c : cases) {
    const std::string& expected = kWideIsUtf16 ? c.utf16 : c.utf32;
    EXPECT_EQ(WideToUtf8(c.wide), expected) << ::testing::PrintToString(c.utf16);
    // Paths read pairs as text does (no low half above is an escape: U+DC80 to U+DCFF).
    EXPECT_EQ(WideToPathBytes(c.wide), expected) << ::testing::PrintToString(c.utf16);
  }
  // A pair whose low half could be an escape, then an escape: the pair wins.
  const std::wstring pairThenEscape = PathBytesToWide("\xF0\x9F\x93\xB7\xE9");
  EXPECT_EQ(pairThenEscape, std::wstring(L"\U0001F4F7") + wchar_t(0xDCE9));
  EXPECT_EQ(WideToPathBytes(pairThenEscape), "\xF0\x9F\x93\xB7\xE9");
}

TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  struct Case { std::string in; std::wstring out; };
  const Case cases[] = {
      {"\xFF", L"\xFFFD"},                          // never a lead byte
      {"\xC3", L"\xFFFD"},                          // truncated sequence
      {"\xC0\xAF", L"\xFFFD\xFFFD"},                // overlong slash
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},      // encoded surrogate
      {"x\xE2\x28\xA1y", L"x\xFFFD(\xFFFDy"},       // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << c.in;
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

// Each bound of a valid sequence from both sides: the shortest form of each length, the
// surrogates, the last code point and the lengths that do not fit the text.
TEST(Utf, EachBoundOfAValidSequence) {
  constexpr wchar_t R = 0xFFFD;
  struct Case {
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"\x7F", {wchar_t(0x7F)}},
      {"\xC1\xBF", {R, R}},                              // U+007F in two bytes
      {"\xC2\x80", {wchar_t(0x80)}},
      {"\xDF\xBF", {wchar_t(0x7FF)}},
      {"\xE0\x9F\xBF", {R, R, R}},                       // U+07FF in three bytes
      {"\xE0\xA0\x80", {wchar_t(0x800)}},
      {"\xED\x9F\xBF", {wchar_t(0xD7FF)}},
      {"\xED\xA0\x80", {R, R, R}},                       // U+D800
      {"\xED\xBF\xBF", {R, R, R}},                       // U+DFFF
      {"\xEE\x80\x80", {wchar_t(0xE000)}},
      {"\xEF\xBF\xBF", {wchar_t(0xFFFF)}},
      {"\xF0\x8F\xBF\xBF", {R, R, R, R}},                // U+FFFF in four bytes
      {"\xF0\x90\x80\x80", L"\U00010000"},
      {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
      {"\xF4\x90\x80\x80", {R, R, R, R}},                // U+110000
      {"\xF7\xBF\xBF\xBF", {R, R, R, R}},
      {"\xF8\x88\x80\x80\x80", {R, R, R, R, R}},         // no five-byte forms
      {"\xF9\x80\x80\x80", {R, R, R, R}},                // nor a lead past F7 read as four
      {"\x80", {R}},                                    // a continuation byte alone
      {"\xC3\xA9", {wchar_t(0xE9)}},                      // the last two bytes of the text...
      {"\xE2\x82", {R, R}},                              // ...and one byte short of the end
      {"\xF0\x9F\x93", {R, R, R}},
      {"\xE2\x82\xACx", {wchar_t(0x20AC), L'x'}},
      {"\xE2\x82x", {R, R, L'x'}},                       // cut short inside the text
      {"\xC3\xC3\xA9", {R, wchar_t(0xE9)}},               // a lead byte where a continuation belongs
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.in), c.out) << ::testing::PrintToString(c.in);

  // Writing: every code point up to U+10FFFF in its shortest form; surrogates and what lies
  // beyond become U+FFFD.
  const std::pair<std::wstring, std::string> written[] = {
      {{wchar_t(0x7F)}, "\x7F"},
      {{wchar_t(0x80)}, "\xC2\x80"},
      {{wchar_t(0x7FF)}, "\xDF\xBF"},
      {{wchar_t(0x800)}, "\xE0\xA0\x80"},
      {{wchar_t(0xD7FF)}, "\xED\x9F\xBF"},
      {{wchar_t(0xD800)}, "\xEF\xBF\xBD"},
      {{wchar_t(0xDFFF)}, "\xEF\xBF\xBD"},
      {{wchar_t(0xE000)}, "\xEE\x80\x80"},
      {{wchar_t(0xFFFF)}, "\xEF\xBF\xBF"},
      {L"\U00010000", "\xF0\x90\x80\x80"},
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [wide, bytes] : written) {
    EXPECT_EQ(WideToUtf8(wide), bytes) << ::testing::PrintToString(bytes);
    // Paths write characters as text does; only the escapes of stray bytes differ.
    if (wide != std::wstring{wchar_t(0xDFFF)}) {
      EXPECT_EQ(WideToPathBytes(wide), bytes) << ::testing::PrintToString(bytes);
    }
  }
  // A wchar_t past U+10FFFF exists only where it is 32 bits wide.
  if constexpr (!kWideIsUtf16) {
    const std::wstring beyond(1, static_cast<wchar_t>(0x110000));
    EXPECT_EQ(WideToUtf8(beyond), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToPathBytes(beyond), "\xEF\xBF\xBD");
  }
}

TEST(Utf, EveryByteSequenceSurvivesAsAFileName) {
  const std::string cases[] = {
      "caf\xE9.txt",             // Latin-1, not UTF-8
      "caf\xC3\xA9\xE9",          // a valid character, then a stray byte
      "\xE9\xC3\xA9",             // the other way round
      "\xED\xA0\x80\xC0\xAF\xFF",  // encoded surrogate, overlong, never a lead byte
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7",
      "\xE9\xF0\x9F\x93\xB7\xE9",  // stray bytes on either side of a four-byte character
      "\xF0\x9F\x93",              // one cut short
  };
  for (const auto& bytes : cases) EXPECT_EQ(WideToPathBytes(PathBytesToWide(bytes)), bytes) << bytes;
  // Valid characters are themselves; stray bytes are shown as replacements in text.
  EXPECT_EQ(PathBytesToWide("caf\xC3\xA9\xE9"), (std::wstring{L'c', L'a', L'f', wchar_t(0xE9), wchar_t(0xDCE9)}));
  EXPECT_EQ(WideToUtf8(PathBytesToWide("caf\xE9")), "caf\xEF\xBF\xBD");
  // Only U+DC80 to U+DCFF carry a byte: the escapes of 0x80 to 0xFF, the only bytes that can be
  // stray. Their neighbours are lone surrogates, written as U+FFFD.
  const std::pair<char32_t, std::string> escapes[] = {
      {0xDC7F, "\xEF\xBF\xBD"}, {0xDC80, "\x80"}, {0xDCFF, "\xFF"}, {0xDD00, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, bytes] : escapes)
    EXPECT_EQ(WideToPathBytes(std::wstring(1, static_cast<wchar_t>(cp))), bytes) << std::hex << static_cast<unsigned>(cp);
  EXPECT_EQ(PathBytesToWide("\x80\xFF"), (std::wstring{wchar_t(0xDC80), wchar_t(0xDCFF)}));
}

TEST(Utf16Le, PairsJoinAndEverythingElseStaysAsItIs) {
  auto units = [](std::initializer_list<unsigned> list) {
    std::string bytes;
    for (unsigned u : list) {
      bytes += static_cast<char>(u & 0xFF);
      bytes += static_cast<char>(u >> 8);
    }
    return bytes;
  };
  struct Case {
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {units({0xD800, 0xDC00}), L"\U00010000"},
      {units({0xDBFF, 0xDFFF}), L"\U0010FFFF"},
      {units({0xD83D, 0xDCF7}), L"\U0001F4F7"},
      // Not a pair: the units on either side of each range stay apart.
      {units({0xD7FF, 0xDC00}), {wchar_t(0xD7FF), wchar_t(0xDC00)}},
      {units({0xDC00, 0xDC00}), {wchar_t(0xDC00), wchar_t(0xDC00)}},
      {units({0xD800, 0xDBFF}), {wchar_t(0xD800), wchar_t(0xDBFF)}},
      {units({0xD800, 0xE000}), {wchar_t(0xD800), wchar_t(0xE000)}},
      {units({0xD800}), {wchar_t(0xD800)}},                                 // the last unit
      {units({0xD800}) + std::string(1, '\0'), {wchar_t(0xD800)}},  // and half of one
      {units({L'a', 0, L'b'}), {L'a', L'\0', L'b'}},
      {units({L'a'}) + "b", {L'a'}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16LeToWide(c.in), c.out) << ::testing::PrintToString(c.in);
  // A pair cut in half by the end of the bytes given is no pair, whatever follows them.
  const std::string pair = units({0xD800, 0xDC00});
  EXPECT_EQ(Utf16LeToWide(std::string_view(pair).substr(0, 3)), std::wstring(1, wchar_t(0xD800)));
}

}  // namespace
}  // namespace lumen::text
