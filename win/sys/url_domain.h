#pragma once
// CoInternetParseUrl's PARSE_DOMAIN, apart from the unescaping that both platforms share: on
// Linux GLib splits the URL; on Windows the system's own answer is the registrable domain rather
// than the host the header promises, and only the window (not built there) asks, so it answers
// E_NOTIMPL.
#include <cstdint>
#include <string>

#include "win/sys/com_base.h"

namespace lumen::win {

// As CoInternetParseUrl with PARSE_DOMAIN; `out` is empty unless it answers S_OK.
HRESULT ParseUrlDomain(const std::wstring& url, std::wstring& out, std::uint32_t bufferChars);

}  // namespace lumen::win
