#include "win/sys/url_escape.h"

#include "common/text/utf.h"
#include "win/sys/url_domain.h"

namespace lumen::win {
namespace {

int Hex(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

HRESULT UrlUnescapeW(const std::wstring& in, std::wstring& out, std::uint32_t bufferChars) {
  out.clear();
  // Runs of escapes are decoded together so that a character escaped as several UTF-8 bytes
  // comes back whole; a byte that is no part of a character keeps its value as a file-name
  // byte, and spoils none of its neighbours.
  std::wstring result;
  std::string run;
  auto flush = [&] {
    if (run.empty()) return;
    result += text::PathBytesToWide(run);
    run.clear();
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == L'%' && i + 2 < in.size() && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
      run.push_back(static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2])));
      i += 2;
      continue;
    }
    flush();
    result.push_back(in[i]);
  }
  flush();
  // A decoded zero ends the text, as it ends the platform's buffer.
  if (auto zero = result.find(L'\0'); zero != std::wstring::npos) result.resize(zero);
  if (result.size() + 1 > bufferChars) return E_POINTER;
  out = std::move(result);
  return S_OK;
}

HRESULT CoInternetParseUrl(const std::wstring& url, int action, std::uint32_t flags,
                           std::wstring& out, std::uint32_t bufferChars) {
  out.clear();
  if (action == PARSE_DOMAIN) return ParseUrlDomain(url, out, bufferChars);
  if (action != PARSE_CANONICALIZE) return E_INVALIDARG;
  std::wstring result = url;
  for (auto& c : result)
    if (c == L'\\') c = L'/';
  if (flags & URL_UNESCAPE) {
    std::wstring decoded;
    if (HRESULT hr = UrlUnescapeW(result, decoded, 0xFFFFFFFFu); FAILED(hr)) return hr;
    result = std::move(decoded);
  }
  if (result.size() + 1 > bufferChars) return E_POINTER;
  out = std::move(result);
  return S_OK;
}

}  // namespace lumen::win
