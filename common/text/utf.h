#pragma once
// Conversions between the narrow UTF-8 text that crosses every boundary on Linux and the wide
// text the Windows-shaped code works in (wchar_t holds one code point here).
#include <string>
#include <string_view>

namespace lumen::text {

// Invalid UTF-8 sequences become U+FFFD, so the conversion never fails.
std::wstring Utf8ToWide(std::string_view utf8);
// Lone surrogates and values past U+10FFFF become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// The thread's "ANSI code page" here is UTF-8; kept as its own name so call sites say which
// conversion the system asks for.
inline std::string WideToAnsi(std::wstring_view wide) { return WideToUtf8(wide); }

}  // namespace lumen::text
