#include "common/curl/transfer_options.h"

namespace lumen::curl {

void SetWebFetchOptions(const CurlLibrary& api, CURL* easy, const char* user_agent) {
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  api.easy_setopt(easy, CURLOPT_USERAGENT, user_agent);
}

void SetStallLimit(const CurlLibrary& api, CURL* easy, long seconds) {
  api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, seconds);
  api.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
}

}  // namespace lumen::curl
