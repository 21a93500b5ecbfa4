#include "common/text/utf.h"
#include "common/text/utf16le.h"

#include <cstddef>
#include <type_traits>

namespace lumen::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
// Windows' wchar_t is a UTF-16 code unit: a code point past U+FFFF takes two of them. Linux's
// holds any code point.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A code point (or a lone surrogate, kept as it is) as wide text.
void AppendWide(std::wstring& out, char32_t cp) {
  if (kWideIsUtf16 && cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    return;
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// The code point that starts at wide[i], and how many units it takes. A surrogate that is not
// half of a pair comes back as it is, one unit long; so does everything on Linux, where pairs
// are no part of wide text.
char32_t NextWide(std::wstring_view wide, std::size_t i, std::size_t& units) {
  // Through unsigned: a wide character's value, never a negative one.
  const auto unit = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
  units = 1;
  if (kWideIsUtf16 && IsHighSurrogate(unit) && i + 1 < wide.size()) {
    const auto low = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i + 1]));
    if (IsLowSurrogate(low)) {
      units = 2;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return unit;
}

// Decodes `in` strictly; an invalid byte goes through `invalid` and is skipped alone.
template <typename Invalid>
std::wstring Decode(std::string_view in, Invalid invalid) {
  std::wstring out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      AppendWide(out, invalid(b0));
      ++i;
      continue;
    }
    AppendWide(out, cp);
    i += len;
  }
  return out;
}

}  // namespace

std::wstring PathBytesToWide(std::string_view bytes) {
  return Decode(bytes, [](unsigned char b) { return static_cast<char32_t>(0xDC00 + b); });
}

std::string WideToPathBytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  std::size_t units = 1;
  for (std::size_t i = 0; i < wide.size(); i += units) {
    char32_t cp = NextWide(wide, i, units);
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view in) {
  return Decode(in, [](unsigned char) { return kReplacement; });
}

std::string WideToUtf8(std::wstring_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t units = 1;
  for (std::size_t i = 0; i < in.size(); i += units) {
    char32_t cp = NextWide(in, i, units);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    AppendUtf8(out, cp);
  }
  return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
  auto unitAt = [&bytes](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  std::wstring wide;
  wide.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = unitAt(i);
    if (IsHighSurrogate(unit) && i + 3 < bytes.size()) {
      const char32_t low = unitAt(i + 2);
      if (IsLowSurrogate(low)) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    AppendWide(wide, unit);
  }
  return wide;
}

}  // namespace lumen::text
