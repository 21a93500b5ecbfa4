// URL unescaping, canonicalisation, the host of a URL and folder-token expansion on arbitrary
// page text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/utf.h"
#include "win/sys/path_tokens.h"
#include "win/sys/url_escape.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Folder lookups read the environment; keep them inside a folder of our own.
  setenv("HOME", "/nonexistent/fuzz-home", 1);
  setenv("XDG_CONFIG_HOME", "/nonexistent/fuzz-home/.config", 1);
  setenv("TMPDIR", "/nonexistent/fuzz-tmp", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring text = lumen::text::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
  std::wstring out;
  lumen::win::HRESULT hr = lumen::win::UrlUnescapeW(text, out);
  if (hr == lumen::win::S_OK && out.size() > text.size()) std::abort();  // decoding never lengthens text
  std::wstring canonical;
  (void)lumen::win::CoInternetParseUrl(text, lumen::win::PARSE_CANONICALIZE, lumen::win::URL_UNESCAPE,
                                       canonical, lumen::win::INTERNET_MAX_URL_LENGTH);
  // The navigation filter's host: whatever the text, a host that comes back is a plain name or
  // an IP literal, never one holding a character that could end or hide a host.
  std::wstring host;
  if (lumen::win::CoInternetParseUrl(text, lumen::win::PARSE_DOMAIN, 0, host,
                                     lumen::win::INTERNET_MAX_URL_LENGTH) == lumen::win::S_OK) {
    if (host.empty() || host.find_first_of(L"/\\?#@% \t\r\n") != std::wstring::npos) std::abort();
  }
  std::wstring path = text;
  lumen::win::ExpandPathTokens(path, true);
  if (path.find(L'\\') != std::wstring::npos) std::abort();  // every separator is "/" afterwards
  return 0;
}
