#pragma once
// Conversions between the narrow UTF-8 text that crosses every boundary on Linux and the wide
// text the Windows-shaped code works in. On Linux a wchar_t holds one code point; on Windows
// wide text is UTF-16, and a code point past U+FFFF is a surrogate pair there.
#include <string>
#include <string_view>

namespace lumen::text {

// Invalid UTF-8 sequences become U+FFFD, so the conversion never fails.
std::wstring Utf8ToWide(std::string_view utf8);
// Lone surrogates (on Windows, those that are not half of a pair) and values past U+10FFFF
// become U+FFFD.
std::string WideToUtf8(std::wstring_view wide);
// File names on Linux are bytes, not text. In wide text, a byte that is not part of a valid
// UTF-8 sequence travels as U+DC00 + byte (a lone low surrogate, which no valid text holds), so
// that every byte sequence survives the round trip and names the file it spells. Valid
// sequences are their characters, as with Utf8ToWide. WideToUtf8 shows the escapes as U+FFFD.
std::wstring PathBytesToWide(std::string_view bytes);
std::string WideToPathBytes(std::wstring_view wide);

// The thread's "ANSI code page" here is UTF-8; kept as its own name so call sites say which
// conversion the system asks for.
inline std::string WideToAnsi(std::wstring_view wide) { return WideToUtf8(wide); }

}  // namespace lumen::text
