#pragma once
// Windows keeps text as little-endian UTF-16 (registry values, registry editor files); this is
// the one decoder of it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumen::text {

// Little-endian UTF-16 code units to wide text: surrogate pairs become one code point (on
// Windows, where wide text is UTF-16, the same pair), a lone surrogate stays as it is
// (WideToUtf8 shows it as U+FFFD), zero units are kept and an odd last byte is dropped.
std::wstring Utf16LeToWide(std::string_view bytes);
inline std::wstring Utf16LeToWide(std::span<const std::uint8_t> bytes) {
  return Utf16LeToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace lumen::text
