// The Mac JSON reader on arbitrary text; whatever it accepts must survive a write and a second
// read unchanged, since pages and tests read our own answers back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mac/bridge/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = lumen::mac::DictionaryWithJSONString(text);
  if (!first) return 0;
  std::string written = lumen::mac::JsonStringValue(*first);
  auto second = lumen::mac::DictionaryWithJSONString(written);
  if (!second || !(*second == *first)) std::abort();
  return 0;
}
