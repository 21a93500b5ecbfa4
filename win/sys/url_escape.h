#pragma once
// URL unescaping and canonicalisation, as the shell's URL helpers do it.
#include <cstdint>
#include <string>

#include "win/sys/com_base.h"

namespace lumen::win {

// The platform's longest URL, terminator included.
inline constexpr std::uint32_t INTERNET_MAX_URL_LENGTH = 2084;

// Decodes every %XX sequence (a "%" without two hex digits stays as it is). Decoded bytes that
// form UTF-8 become those characters; a byte that does not is kept as a file-name byte
// (text::PathBytesToWide), so the result names the file whose name the bytes spell.
// Fails with E_POINTER, leaving `out` empty, when the result and its terminator would not fit in
// `bufferChars` characters.
HRESULT UrlUnescapeW(const std::wstring& in, std::wstring& out,
                     std::uint32_t bufferChars = INTERNET_MAX_URL_LENGTH);

inline constexpr int PARSE_CANONICALIZE = 1;
inline constexpr int PARSE_DOMAIN = 15;
inline constexpr std::uint32_t URL_UNESCAPE = 0x10000000;


// PARSE_CANONICALIZE: the URL with "\" turned into "/" and, with URL_UNESCAPE, its escapes
// decoded. PARSE_DOMAIN: the host the engine would connect to (lower case, IDNA, no port, no
// brackets), read from the URL as written, never from a decoded form; E_FAIL for a URL that has
// no host (file:///, about:, data:, blob:); INET_E_INVALID_URL for a URL that cannot be read, or
// whose host is missing where its scheme needs one (http, https, ws, wss, ftp) or is no host
// name at all. E_POINTER when the result does not fit in `bufferChars`; E_INVALIDARG for
// another action. On Windows PARSE_DOMAIN answers E_NOTIMPL (see url_domain.h).
HRESULT CoInternetParseUrl(const std::wstring& url, int action, std::uint32_t flags,
                           std::wstring& out, std::uint32_t bufferChars);

}  // namespace lumen::win
