#include "win/bridge/win_interceptor.h"

#include <utility>

#include "common/text/utf.h"
#include "win/bridge/ctest_app.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/sys/debug_output.h"

namespace lumen::win {

namespace {

// Handlers must not throw; should one do so anyway, the page gets an error document instead of
// the process going down.
lumen::net::Outcome InternalError() { return FrameResponse(ErrorResponse(500, L"internal error")); }

}  // namespace

WinInterceptor::WinInterceptor(RouteTable routes)
    : routes_(std::make_shared<const RouteTable>(std::move(routes))) {}

WinInterceptor::~WinInterceptor() = default;

void WinInterceptor::Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) {
  auto shared = std::make_shared<lumen::net::Completion>(std::move(done));
  bridge_.Post(
      [routes = routes_, url = std::move(request.url), shared] {
        lumen::net::Outcome outcome = lumen::net::Declined{};
        try {
          // One protocol object per request, as the engine creates them.
          CTestAPP protocol(*routes);
          outcome = protocol.Intercept(url);
        } catch (...) {
          outcome = InternalError();
        }
        (*shared)(std::move(outcome));
      },
      // A bridge that has shut down answers nothing: the request goes its normal way.
      [shared] { (*shared)(lumen::net::Declined{}); });
}

bool WinInterceptor::Claims(const std::string& url) const {
  try {
    return routes_->Matches(text::Utf8ToWide(url));
  } catch (...) {
    return false;
  }
}

// A request no route claims is still written to the debugger output, as every request the
// engine offers is, though it skips the bridge thread.
void WinInterceptor::Passed(const std::string& url) {
  OutputDebugStringW(text::Utf8ToWide(url).c_str());
  OutputDebugStringW(L"\r");
}

bool WinInterceptor::Shutdown(std::chrono::milliseconds bound) { return bridge_.Shutdown(bound); }

}  // namespace lumen::win
