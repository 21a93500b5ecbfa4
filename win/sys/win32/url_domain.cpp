#include "win/sys/url_domain.h"

namespace lumen::win {

// The system's PARSE_DOMAIN gives the registrable domain ("example.com" for "www.example.com"),
// not the host the engine connects to; the window that needs the host is not built here yet.
HRESULT ParseUrlDomain(const std::wstring&, std::wstring& out, std::uint32_t) {
  out.clear();
  return E_NOTIMPL;
}

}  // namespace lumen::win
