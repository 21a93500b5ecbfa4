#pragma once
// Names that come from the page and are put below a folder of ours.
#include <string>

namespace lumen::win {

// True when a ".." segment (with "/" and "\" both as separators, as path token expansion makes both
// separators) would climb out of the folder the name is put in.
inline bool ClimbsOutOfFolder(const std::wstring& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = name.size();
    if (end - start == 2 && name.compare(start, 2, L"..") == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace lumen::win
