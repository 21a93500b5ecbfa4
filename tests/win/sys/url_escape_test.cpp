// URL unescaping into the platform's buffer, and the canonical and domain forms of a URL: which
// escapes decode, where text ends, and what still fits.
#include "win/sys/url_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text/utf.h"

namespace lumen::win {
namespace {

TEST(UrlUnescape, DecodesEveryEscapeWithTwoHexDigits) {
  const struct {
    std::wstring in;
    std::wstring out;
  } cases[] = {
      {L"%41", L"A"},                      // at the very end
      {L"x%2", L"x%2"},                    // one digit short of the end
      {L"x%", L"x%"},
      {L"%%41", L"%A"},                    // the first "%" has no digits: it stays
      {L"%30%39", L"09"},                  // each end of the digits...
      {L"%4a%4f%4A%4F", L"JOJO"},          // ...and of the letters, in either case
      {L"%/0%:0%@0%G0%`0%g0", L"%/0%:0%@0%G0%`0%g0"},  // the characters beside them
      {L"%0/%0:%0@%0G%0`%0g", L"%0/%0:%0@%0G%0`%0g"},
      {L"a%2Fb%5C", L"a/b\\"},              // separators decode like any byte
      {L"caf%C3%A9", L"caf\u00e9"},         // the bytes of one character, together
      {L"caf%c3%a9%E9", std::wstring(L"caf\u00e9") + wchar_t(0xDCE9)},  // a stray byte: a name byte
      {L"a%00b", L"a"},                    // a decoded zero ends the text
      {L"%00", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    std::wstring out = L"stale";
    EXPECT_EQ(UrlUnescapeW(c.in, out), S_OK) << text::WideToUtf8(c.in);
    EXPECT_EQ(out, c.out) << text::WideToUtf8(c.in);
  }
}

// The result and its terminator must fit the buffer; what the input looked like does not count.
TEST(UrlUnescape, TheResultAndItsTerminatorFitTheBuffer) {
  std::wstring escaped2083;
  for (int i = 0; i < 2083; ++i) escaped2083 += L"%62";
  const struct {
    std::wstring in;
    std::uint32_t buffer;
    HRESULT hr;
    std::size_t length;  // of the result, when it fits
  } cases[] = {
      {L"abc", 4, S_OK, 3},
      {L"abcd", 4, E_POINTER, 0},
      {L"%41%42%43", 4, S_OK, 3},
      {L"%41%42%43%44", 4, E_POINTER, 0},
      {L"", 1, S_OK, 0},
      {L"", 0, E_POINTER, 0},
      {std::wstring(2083, L'b'), INTERNET_MAX_URL_LENGTH, S_OK, 2083},
      {std::wstring(2084, L'b'), INTERNET_MAX_URL_LENGTH, E_POINTER, 0},
      {escaped2083, INTERNET_MAX_URL_LENGTH, S_OK, 2083},
      {escaped2083 + L"%62", INTERNET_MAX_URL_LENGTH, E_POINTER, 0},
      {std::wstring(2083, L'b') + L"%00bbb", INTERNET_MAX_URL_LENGTH, S_OK, 2083},  // ends at the zero
  };
  for (const auto& c : cases) {
    std::wstring out = L"stale";
    EXPECT_EQ(UrlUnescapeW(c.in, out, c.buffer), c.hr) << c.in.size() << " into " << c.buffer;
    EXPECT_EQ(out.size(), c.length) << c.in.size() << " into " << c.buffer;
  }
  // The default buffer is the platform's.
  std::wstring out;
  EXPECT_EQ(UrlUnescapeW(std::wstring(2083, L'b'), out), S_OK);
  EXPECT_EQ(UrlUnescapeW(std::wstring(2084, L'b'), out), E_POINTER);
}

TEST(CoInternetParseUrl, CanonicalFormFitsTheBufferOrFails) {
  std::wstring out;
  EXPECT_EQ(CoInternetParseUrl(L"file:///C:\\a\\b%20c", PARSE_CANONICALIZE, 0, out, 100), S_OK);
  EXPECT_EQ(out, L"file:///C:/a/b%20c");
  EXPECT_EQ(CoInternetParseUrl(L"file:///C:\\a\\b%20c", PARSE_CANONICALIZE, URL_UNESCAPE, out, 100), S_OK);
  EXPECT_EQ(out, L"file:///C:/a/b c");
  EXPECT_EQ(CoInternetParseUrl(L"a%20b", PARSE_CANONICALIZE, URL_UNESCAPE, out, 4), S_OK);
  EXPECT_EQ(out, L"a b");
  EXPECT_EQ(CoInternetParseUrl(L"a%20bc", PARSE_CANONICALIZE, URL_UNESCAPE, out, 4), E_POINTER);
  EXPECT_EQ(out, L"");
  EXPECT_EQ(CoInternetParseUrl(L"abc", PARSE_CANONICALIZE, 0, out, 4), S_OK);
  EXPECT_EQ(CoInternetParseUrl(L"abcd", PARSE_CANONICALIZE, 0, out, 4), E_POINTER);
  EXPECT_EQ(CoInternetParseUrl(L"http://a.b/", 2, 0, out, 100), E_INVALIDARG);
}

TEST(CoInternetParseUrl, DomainIsTheHostAndFitsTheBufferOrFails) {
  std::wstring out = L"stale";
#ifdef _WIN32
  // Only the window asks for the host, and it is not built on Windows yet.
  EXPECT_EQ(CoInternetParseUrl(L"http://a.b/", PARSE_DOMAIN, 0, out, 100), E_NOTIMPL);
  EXPECT_EQ(out, L"");
  GTEST_SKIP() << "the host of a URL is answered on Linux alone";
#endif

  const struct {
    std::wstring url;
    HRESULT hr;
    std::wstring domain;
  } domains[] = {
      {L"http://WWW.Example.COM:8080/x?y", S_OK, L"www.example.com"},
      {L"https://user@h.test/", S_OK, L"h.test"},
      {L"http://[::1]:9/", S_OK, L"::1"},
      {L"file:///C:/x", E_FAIL, L""},
      {L"about:blank", E_FAIL, L""},
      {L"/relative/path", INET_E_INVALID_URL, L""},  // no URL the engine would load
  };
  for (const auto& d : domains) {
    EXPECT_EQ(CoInternetParseUrl(d.url, PARSE_DOMAIN, 0, out, 100), d.hr) << text::WideToUtf8(d.url);
    EXPECT_EQ(out, d.domain) << text::WideToUtf8(d.url);
  }
  EXPECT_EQ(CoInternetParseUrl(L"http://a.b/", PARSE_DOMAIN, 0, out, 4), S_OK);
  EXPECT_EQ(out, L"a.b");
  EXPECT_EQ(CoInternetParseUrl(L"http://a.bc/", PARSE_DOMAIN, 0, out, 4), E_POINTER);
  EXPECT_EQ(out, L"");
}

}  // namespace
}  // namespace lumen::win
