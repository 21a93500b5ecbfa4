#pragma once
// The model string inside a model page (page 0x26: header, code, length N, N bytes of text),
// by each flavour's own rules.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace lumen::camera {

// Windows reads the model page with a fixed length first; a page longer than fits is read again.
inline constexpr std::uint16_t kModelFirstReadLength = 28;
inline constexpr std::uint8_t kModelShortLimit = 18;

// The page length N (byte 9) of a model page buffer; 0 when the buffer is too short to hold it.
std::uint8_t ModelPageLength(std::span<const std::uint8_t> buffer);
// After the first read: the allocation length of the second read (N + 10) when N > 18.
std::optional<std::uint16_t> ModelSecondReadLength(std::span<const std::uint8_t> firstRead);
// The model bytes from offset 10: byte 9 of the buffer says how many, never more than
// `maxLength` and never past the end of the buffer.
std::string WindowsModelBytes(std::span<const std::uint8_t> buffer, std::size_t maxLength);
// What the Windows flavour logs of a page that did not fit: the text from offset 10, at most
// 18 bytes, ending early at a zero byte.
std::string ShortModelText(std::span<const std::uint8_t> firstRead);
// Each byte becomes one wide character; nothing is trimmed.
std::wstring WidenModelBytes(const std::string& bytes);

// Mac: `buffer` holds the second read of the two-step read and `computedSize` its size. The
// text is decoded as Latin-1 (returned as UTF-8) and stripped of leading and trailing control
// characters. nullopt when the computed size is 10 or less (no room for a model).
std::optional<std::string> MacModelFromPage(std::span<const std::uint8_t> buffer,
                                            std::size_t computedSize);

}  // namespace lumen::camera
