#pragma once
// The options every download of both programs is made with, so that the two fetch alike.
#include "common/curl/curl_library.h"

namespace lumen::curl {

// http and https only (redirects too, at most 10 followed), no signals (transfers run on
// worker threads), 256 KiB reads, and the program's user agent.
void SetWebFetchOptions(const CurlLibrary& api, CURL* easy, const char* user_agent);

// A transfer that connects for longer than `seconds`, or then moves no byte for `seconds`, ends
// with CURLE_OPERATION_TIMEDOUT rather than waiting for ever.
void SetStallLimit(const CurlLibrary& api, CURL* easy, long seconds);

}  // namespace lumen::curl
