#include "win/bridge/win_interceptor.h"

#include <memory>
#include <utility>
#include <variant>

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

// A URL past the platform's length that a route would take is answered here: sent on to the
// network, it would carry the page's request (and body) to whatever serves its host.
lumen::net::Outcome TooLongAnswer(const std::wstring& url) {
  OutputDebugStringW(url.c_str());
  OutputDebugStringW(L"\r");
  return FrameResponse(ErrorResponse(414, L"url too long"));
}

}  // namespace

WinInterceptor::WinInterceptor(RouteTable routes)
    : routes_(std::make_shared<const RouteTable>(std::move(routes))) {}

WinInterceptor::~WinInterceptor() = default;

void WinInterceptor::Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) {
  // Shared by the job and its stand-in for a stopped bridge: a decline hands the request back.
  struct Job {
    lumen::net::BridgeRequest request;
    lumen::net::Completion done;
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(done)});
  bridge_.Post(
      [routes = routes_, job] {
        lumen::net::Outcome outcome = lumen::net::Declined{};
        try {
          const std::wstring url = text::Utf8ToWide(job->request.url);
          if (routes->TooLong(url)) {
            outcome = TooLongAnswer(url);
          } else {
            // One protocol object per request, as the engine creates them.
            CTestAPP protocol(*routes);
            outcome = protocol.Intercept(job->request.url);
          }
        } catch (...) {
          outcome = InternalError();
        }
        if (auto* declined = std::get_if<lumen::net::Declined>(&outcome)) {
          declined->request = std::move(job->request);
        } else {
          // Handlers read the URL alone: an answered request's body goes before the transport
          // counts it as gone.
          job->request = {};
        }
        job->done(std::move(outcome));
      },
      // A bridge that has shut down answers nothing: the request goes its normal way.
      [job] { job->done(lumen::net::Declined{std::move(job->request)}); });
}

bool WinInterceptor::Claims(const std::string& url) const {
  try {
    const std::wstring wide = text::Utf8ToWide(url);
    return routes_->Matches(wide) || routes_->TooLong(wide);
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
