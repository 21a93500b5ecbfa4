#include "win/bridge/ctest_app.h"

#include "common/text/utf.h"
#include "win/sys/debug_output.h"

namespace lumen::win {

namespace {

bool IsRedirect(int status) { return status >= 300 && status <= 399; }

}  // namespace

lumen::net::Outcome FrameResponse(const RequestResponse& response) {
  if (!response.body && !IsRedirect(response.status)) return lumen::net::Declined{};

  lumen::net::BridgeAnswer answer;
  answer.status = response.status;
  if (IsRedirect(response.status)) {
    // A redirect carries no body whatever the handler put there: its length is 0.
    answer.reason = "Redirect";
    answer.headers.emplace_back("Location", text::WideToUtf8(response.location));
    return answer;
  }
  answer.reason = "OK";  // for 400 and 500 too: the page reads the error document
  if (!response.contentType.empty()) {
    answer.headers.emplace_back("Content-Type", text::WideToUtf8(response.contentType));
  }
  answer.body = *response.body;
  return answer;
}

lumen::net::Outcome CTestAPP::Intercept(const std::string& url) {
  const uri_request_t request = text::Utf8ToWide(url);
  OutputDebugStringW(request.c_str());
  OutputDebugStringW(L"\r");
  current_ = routes_.Dispatch(request);
  return FrameResponse(current_);
}

}  // namespace lumen::win
