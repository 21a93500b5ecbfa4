#include "win/sys/shell_execute.h"

#include <string>

namespace lumen::win {

bool HasUrlScheme(const std::wstring& target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" ; one letter would be a drive.
  size_t colon = target.find(L':');
  if (colon == std::wstring::npos || colon < 2) return false;
  auto ascii_alpha = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  if (!ascii_alpha(target[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const wchar_t c = target[i];
    if (!ascii_alpha(c) && !(c >= L'0' && c <= L'9') && c != L'+' && c != L'-' && c != L'.') return false;
  }
  return true;
}

}  // namespace lumen::win
