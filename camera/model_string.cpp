#include "camera/model_string.h"

#include <algorithm>

namespace lumen::camera {
namespace {
constexpr std::size_t kModelOffset = 10;

// Unicode's Cc and Cf among the Latin-1 code points.
bool IsLatin1Control(std::uint8_t b) { return b < 0x20 || (b >= 0x7F && b <= 0x9F) || b == 0xAD; }

void AppendLatin1AsUtf8(std::string& out, std::uint8_t b) {
  if (b < 0x80) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back(static_cast<char>(0xC0 | (b >> 6)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
}
}  // namespace

std::uint8_t ModelPageLength(std::span<const std::uint8_t> buffer) {
  return buffer.size() > 9 ? buffer[9] : 0;
}

std::optional<std::uint16_t> ModelSecondReadLength(std::span<const std::uint8_t> firstRead) {
  const std::uint8_t n = ModelPageLength(firstRead);
  if (n <= kModelShortLimit) return std::nullopt;
  return static_cast<std::uint16_t>(n + kModelOffset);
}

std::string WindowsModelBytes(std::span<const std::uint8_t> buffer, std::size_t maxLength) {
  if (buffer.size() <= kModelOffset) return {};
  std::size_t m = std::min<std::size_t>(ModelPageLength(buffer), maxLength);
  m = std::min(m, buffer.size() - kModelOffset);
  return std::string(reinterpret_cast<const char*>(buffer.data() + kModelOffset), m);
}

std::string ShortModelText(std::span<const std::uint8_t> firstRead) {
  std::string text;
  for (std::size_t i = kModelOffset; i < firstRead.size() && i < kModelOffset + kModelShortLimit;
       ++i) {
    if (firstRead[i] == 0) break;
    text.push_back(static_cast<char>(firstRead[i]));
  }
  return text;
}

std::wstring WidenModelBytes(const std::string& bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (char c : bytes) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::optional<std::string> MacModelFromPage(std::span<const std::uint8_t> buffer,
                                            std::size_t computedSize) {
  if (computedSize <= kModelOffset || buffer.size() <= kModelOffset) return std::nullopt;
  std::size_t n = std::min<std::size_t>(ModelPageLength(buffer), computedSize - kModelOffset);
  n = std::min(n, buffer.size() - kModelOffset);
  auto first = buffer.begin() + kModelOffset;
  auto last = first + static_cast<std::ptrdiff_t>(n);
  while (first != last && IsLatin1Control(*first)) ++first;
  while (last != first && IsLatin1Control(*(last - 1))) --last;
  std::string model;
  for (auto it = first; it != last; ++it) AppendLatin1AsUtf8(model, *it);
  return model;
}

}  // namespace lumen::camera
