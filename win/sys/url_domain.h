#pragma once
// CoInternetParseUrl's PARSE_DOMAIN, apart from the unescaping that both platforms share: on
// Linux GLib splits the URL by the engine's rules. On Windows it answers E_NOTIMPL: the system's
// own PARSE_DOMAIN does not read a URL by those rules (Wine's gives "[" for "http://[::1]:9/"
// and S_OK with nothing for "file:///C:/x"), and only the window, not built there, asks.
#include <cstdint>
#include <string>

#include "win/sys/com_base.h"

namespace lumen::win {

// As CoInternetParseUrl with PARSE_DOMAIN; `out` is empty unless it answers S_OK.
HRESULT ParseUrlDomain(const std::wstring& url, std::wstring& out, std::uint32_t bufferChars);

}  // namespace lumen::win
