#include "common/text/utf.h"

#include <gtest/gtest.h>

namespace lumen::text {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7";  // a é € 📷
  const std::wstring wide = Utf8ToWide(text);
  ASSERT_EQ(wide, (std::wstring{L'a', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0x1F4F7)}));
  EXPECT_EQ(WideToUtf8(wide), text);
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

TEST(Utf, EveryByteSequenceSurvivesAsAFileName) {
  const std::string cases[] = {
      "caf\xE9.txt",             // Latin-1, not UTF-8
      "caf\xC3\xA9\xE9",          // a valid character, then a stray byte
      "\xE9\xC3\xA9",             // the other way round
      "\xED\xA0\x80\xC0\xAF\xFF",  // encoded surrogate, overlong, never a lead byte
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7",
  };
  for (const auto& bytes : cases) EXPECT_EQ(WideToPathBytes(PathBytesToWide(bytes)), bytes) << bytes;
  // Valid characters are themselves; stray bytes are shown as replacements in text.
  EXPECT_EQ(PathBytesToWide("caf\xC3\xA9\xE9"), (std::wstring{L'c', L'a', L'f', wchar_t(0xE9), wchar_t(0xDCE9)}));
  EXPECT_EQ(WideToUtf8(PathBytesToWide("caf\xE9")), "caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace lumen::text
