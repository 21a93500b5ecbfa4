#pragma once
// The Internet shortcut object: a ".url" file, the INI text
//
//   [InternetShortcut]
//   URL=<address>
//
// with CR LF line ends, as the platform writes it.
#include <string>

#include "win/sys/com_base.h"

namespace lumen::win {

class InternetShortcut {
 public:
  // Stores the address as given (no scheme is guessed). E_INVALIDARG for an empty address or one
  // holding a line break, which would add lines of its own to the file.
  HRESULT SetURL(const std::wstring& url, std::uint32_t flags);
  // Writes the file, replacing one of that name (a link of that name is replaced, not followed).
  // HRESULT_FROM_WIN32 codes when the folder is missing or not writable.
  HRESULT Save(const std::wstring& path, bool remember);

 private:
  std::wstring url_;
};

}  // namespace lumen::win
