#include "mac/bridge/qsb_http_url_response.h"

#include <chrono>

#include "mac/bridge/internal_failure.h"

namespace lumen::mac {

std::shared_ptr<NSHTTPURLResponse> QSBHTTPURLResponse::responseWithURL(
    const std::optional<std::string>& url, const std::string&, std::int64_t,
    const std::optional<std::string>&, int status, const std::optional<HeaderFields>& headers) {
  Require(headers.has_value(), "headers");
  Require(url.has_value(), "url");
  // Seconds since the platform's reference date (2001-01-01).
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               978307200.0;
  return std::make_shared<NSHTTPURLResponse>(*url, status, *headers, now);
}

}  // namespace lumen::mac
