#include "win/sys/url_domain.h"

namespace lumen::win {

// The system's PARSE_DOMAIN is not the engine's reading of a URL (see the header); the window
// that needs the host is not built here yet.
HRESULT ParseUrlDomain(const std::wstring&, std::wstring& out, std::uint32_t) {
  out.clear();
  return E_NOTIMPL;
}

}  // namespace lumen::win
