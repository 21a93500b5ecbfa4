// The registry export format on arbitrary bytes. What parses must write back to text that parses
// to the same document (the store rewrites its files this way on every change), and every value
// must be printable as `reg query` prints it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "win/sys/reg_file.h"

using lumen::win::RegFileDocument;

namespace {

bool SameDocument(const RegFileDocument& a, const RegFileDocument& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (std::size_t k = 0; k < a.keys.size(); ++k) {
    const auto& x = a.keys[k];
    const auto& y = b.keys[k];
    if (x.path != y.path || x.remove != y.remove || x.values.size() != y.values.size()) return false;
    for (std::size_t v = 0; v < x.values.size(); ++v) {
      const auto& p = x.values[v];
      const auto& q = y.values[v];
      if (p.name != q.name || p.type != q.type || p.data != q.data || p.remove != q.remove) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  RegFileDocument first;
  std::string error;
  if (!lumen::win::ParseRegFile(bytes, "fuzz.reg", first, error)) return 0;
  for (const auto& key : first.keys)
    for (const auto& value : key.values) (void)lumen::win::RegBytesToText(value.data);
  std::string written = lumen::win::WriteRegFile(first);
  RegFileDocument second;
  if (!lumen::win::ParseRegFile(written, "written.reg", second, error)) std::abort();
  if (!SameDocument(first, second)) std::abort();
  if (lumen::win::WriteRegFile(second) != written) std::abort();
  return 0;
}
