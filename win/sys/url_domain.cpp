#include "win/sys/url_domain.h"

#include <glib.h>

#include "common/net/page_address.h"
#include "common/text/utf.h"

namespace lumen::win {
namespace {

// Schemes whose URLs always have a host, which the engine reads by its own rules: slashes after
// the scheme (any number, either way round) are skipped, a backslash ends the host as a slash
// does, and the last "@" before the host ends the user part.
bool IsSpecialScheme(const std::string& scheme) {
  for (const char* special : {"http", "https", "ws", "wss", "ftp"})
    if (scheme == special) return true;
  return false;
}


// A host the engine could connect to: a name of letters, digits, "-", "_" and dots (after
// IDNA), or an IP literal. Anything else is a URL the engine would not load as written, or
// would read differently from GLib.
bool ValidHost(std::string& host) {
  if (host.empty()) return false;
  // The engine takes no zone ("%eth0") in an address, which GLib would.
  if (g_hostname_is_ip_address(host.c_str())) return host.find('%') == std::string::npos;
  if (g_hostname_is_non_ascii(host.c_str())) {
    char* ascii = g_hostname_to_ascii(host.c_str());
    if (ascii == nullptr) return false;
    host = ascii;
    g_free(ascii);
  }
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  }
  return true;
}

enum class HostKind { kHost, kNone, kInvalid };

// The host as the engine will connect to it, taken from the URL as written: nothing is decoded
// before the host is found (a decoded "%2F@", "%23@" or "%00" would move or hide it).
HostKind HostOf(const std::wstring& url, std::wstring& hostOut) {
  const std::string text = net::EngineForm(text::WideToUtf8(url));
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return HostKind::kInvalid;
  std::string scheme = text.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char& c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter = c >= 'a' && c <= 'z';
    if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
      return HostKind::kInvalid;
  }
  std::string forGlib = text;
  if (IsSpecialScheme(scheme)) {
    std::size_t start = colon + 1;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    std::size_t end = text.find_first_of("/\\?#", start);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(start, end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return HostKind::kInvalid;  // such a URL has no meaning to the engine
    forGlib = scheme + "://" + authority + "/";
  }
  char* host = nullptr;
  if (!g_uri_split(forGlib.c_str(), G_URI_FLAGS_NONE, nullptr, nullptr, &host, nullptr, nullptr,
                   nullptr, nullptr, nullptr)) {
    return HostKind::kInvalid;
  }
  std::string name = host ? host : "";
  g_free(host);
  if (name.empty()) return IsSpecialScheme(scheme) ? HostKind::kInvalid : HostKind::kNone;
  if (!ValidHost(name)) return HostKind::kInvalid;
  hostOut = text::Utf8ToWide(name);
  return HostKind::kHost;
}

}  // namespace

HRESULT ParseUrlDomain(const std::wstring& url, std::wstring& out, std::uint32_t bufferChars) {
  std::wstring host;
  switch (HostOf(url, host)) {
    case HostKind::kNone: return E_FAIL;
    case HostKind::kInvalid: return INET_E_INVALID_URL;
    case HostKind::kHost: break;
  }
  if (host.size() + 1 > bufferChars) return E_POINTER;
  out = std::move(host);
  return S_OK;
}

}  // namespace lumen::win
