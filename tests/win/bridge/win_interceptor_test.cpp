/*
 * Checks WinInterceptor from the caller's side, through lumen::net::InterceptAndWait, with either
 * a one-route table or the full BridgeRoutes table. Claims decides which URLs the interceptor
 * takes. A claimed request comes back as a BridgeAnswer, and any other request comes back as
 * Declined, holding the request unchanged. The tests cover handlers running one at a time across
 * many caller threads, the 414 answer for an over-long URL that a route would take, a throwing
 * handler turned into a 500, repeated start and stop, and requests after Shutdown.
 */
#include "win/bridge/win_interceptor.h"
#include "win/host/bridge_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumen::win {
namespace {

using lumen::net::BridgeAnswer;
using lumen::net::BridgeRequest;

// These process-wide counters are never reset, so the checks on them hold only while SlowRoute
// runs in a single test of this program.
std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};
std::atomic<int> g_calls{0};

// A slow handler that notes how many handlers run at the same moment.
struct SlowRoute {
  static const RoutePattern& Pattern() {
    // The named group N takes everything after "slow/", and Process echoes it back as the body so
    // each caller can tell its own answer apart.
    static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/slow/(?P<N>.*)$");
    return pattern;
  }
  static RequestResponse Process(const uri_request_t&, const MatchResults& what) {
    // now is the count of handlers inside, this one included.
    const int now = ++g_inside;
    int most = g_most_inside.load();
    // This raises g_most_inside to now if now is larger, and it retries when another thread
    // changed it first, since a failed exchange reloads most. For example, with most at 1 and now
    // at 2 it stores 2, and with most at 3 and now at 2 it stops at once.
    while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
    }
    // The pause widens the window in which a second handler could enter, so any overlap would push
    // g_most_inside above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++g_calls;
    --g_inside;
    RequestResponse response;
    response.contentType = L"text/plain";
    response.status = 200;
    const std::wstring n = Capture(what, "N");
    // Each wchar_t is narrowed to one char, which keeps the ASCII digits the callers send intact.
    response.body = std::make_shared<const std::string>(n.begin(), n.end());
    return response;
  }
};

struct ThrowingRoute {
  static const RoutePattern& Pattern() {
    static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/throw$");
    return pattern;
  }
  // The handler always throws, so the interceptor's own error answer is the only answer a caller
  // can get.
  static RequestResponse Process(const uri_request_t&, const MatchResults&) { throw std::runtime_error("boom"); }
};

TEST(WinInterceptor, RunsHandlersOneAtATimeAndAnswersEveryCaller) {
  WinInterceptor interceptor(RouteTable({Route::Of<SlowRoute>()}));
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value and each thread writes only its own slot of bodies, so the threads
    // share no writable element.
    callers.emplace_back([&, i] {
      BridgeRequest request{"GET", "http://127.0.0.1:1/ferrolinksvc/slow/" + std::to_string(i), {}, {}};
      const auto outcome = lumen::net::InterceptAndWait(interceptor, request);
      // If the outcome is not a BridgeAnswer the slot stays empty, and the check on the body below
      // fails for that caller.
      if (const auto* answer = std::get_if<BridgeAnswer>(&outcome)) bodies[static_cast<size_t>(i)] = answer->body;
    });
  }
  for (auto& caller : callers) caller.join();

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(bodies[static_cast<size_t>(i)], std::to_string(i));
  EXPECT_EQ(g_calls.load(), kThreads);
  // A peak of 1 shows that no two handlers ever overlapped, even though eight callers asked at
  // once.
  EXPECT_EQ(g_most_inside.load(), 1);
}

TEST(WinInterceptor, ClaimsExactlyTheUrlsARouteMatches) {
  const WinInterceptor interceptor{RouteTable(BridgeRoutes())};
  EXPECT_TRUE(interceptor.Claims("http://localhost/ferrolinksvc/platform"));
  // A port and extra path before "ferrolinksvc" still match, and the URL after "web/browse/" may
  // itself be a full URL.
  EXPECT_TRUE(interceptor.Claims("http://127.0.0.1:5000/x/ferrolinksvc/web/browse/http://a"));
  // A query string stops the platform route from matching, so the URL is not claimed.
  EXPECT_FALSE(interceptor.Claims("http://localhost/ferrolinksvc/platform?x=1"));
  EXPECT_FALSE(interceptor.Claims("http://localhost/index.html"));
}

// A URL one character past the platform's limit that a route would take is claimed and answered
// with 414 and the error document, so it never reaches whatever serves its host; one at the
// limit is the route's, and a long URL no route would take is not claimed at all.
TEST(WinInterceptor, AUrlTooLongForItsRouteIsAnsweredNotSentOn) {
  WinInterceptor interceptor{RouteTable(BridgeRoutes())};
  const std::string prefix = "http://localhost/ferrolinksvc/file/exists/";
  // atLimit is exactly kMaxRouteUrlLength characters long, since the prefix is padded by the
  // length it lacks.
  const std::string atLimit = prefix + std::string(kMaxRouteUrlLength - prefix.size(), 'a');
  const std::string pastLimit = atLimit + "a";
  EXPECT_TRUE(interceptor.Claims(atLimit));
  EXPECT_TRUE(interceptor.Claims(pastLimit));
  // Length alone never makes a URL claimed: a URL of this length under a path no route matches is
  // not claimed.
  EXPECT_FALSE(interceptor.Claims("http://localhost/elsewhere/" + std::string(kMaxRouteUrlLength, 'a')));

  const auto inside = lumen::net::InterceptAndWait(interceptor, {"GET", atLimit, {}, {}});
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(inside));
  EXPECT_EQ(std::get<BridgeAnswer>(inside).status, 200);
  for (const char* method : {"GET", "POST"}) {
    const auto outside = lumen::net::InterceptAndWait(interceptor, {method, pastLimit, {}, "a body"});
    ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(outside)) << method;
    const auto& answer = std::get<BridgeAnswer>(outside);
    EXPECT_EQ(answer.status, 414);
    // The reason phrase stays "OK" even with the 414 status.
    EXPECT_EQ(answer.reason, "OK");
    EXPECT_NE(answer.body.find("\"message\" : \"url too long\""), std::string::npos) << answer.body;
  }
}

TEST(WinInterceptor, BridgeRoutesAnswerAndOthersAreDeclined) {
  WinInterceptor interceptor{RouteTable(BridgeRoutes())};
  const auto platform = lumen::net::InterceptAndWait(interceptor, {"GET", "http://localhost/ferrolinksvc/platform", {}, {}});
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(platform));
  EXPECT_EQ(std::get<BridgeAnswer>(platform).status, 200);
  // rfind with position 0 only tests whether the body starts with this text.
  EXPECT_EQ(std::get<BridgeAnswer>(platform).body.rfind("{\n    \"platform\" : \"Windows\",\n", 0), 0u);
  // The method plays no part.
  const auto posted = lumen::net::InterceptAndWait(interceptor, {"POST", "http://localhost/ferrolinksvc/bundle/version/", {}, "x"});
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(posted));
  // A POST to bundle/version gets 501, which shows the route answered despite the method.
  EXPECT_EQ(std::get<BridgeAnswer>(posted).status, 501);
  // A decline hands the request back whole, for the transport to send on.
  const auto declined = lumen::net::InterceptAndWait(
      interceptor, {"PUT", "http://localhost/app.js", {{"X-Page", "one"}}, "body"});
  ASSERT_TRUE(std::holds_alternative<lumen::net::Declined>(declined));
  const auto& back = std::get<lumen::net::Declined>(declined).request;
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->method, "PUT");
  EXPECT_EQ(back->url, "http://localhost/app.js");
  EXPECT_EQ(back->headers, (lumen::net::Headers{{"X-Page", "one"}}));
  EXPECT_EQ(back->body, "body");
}

TEST(WinInterceptor, AThrowingHandlerBecomesAnErrorAnswer) {
  WinInterceptor interceptor(RouteTable({Route::Of<ThrowingRoute>()}));
  const auto outcome = lumen::net::InterceptAndWait(interceptor, {"GET", "http://localhost/ferrolinksvc/throw", {}, {}});
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(outcome));
  EXPECT_EQ(std::get<BridgeAnswer>(outcome).status, 500);
  EXPECT_NE(std::get<BridgeAnswer>(outcome).body.find("\"message\" : \"internal error\""), std::string::npos);
  // The bridge thread survived it.
  EXPECT_TRUE(std::holds_alternative<lumen::net::Declined>(
      lumen::net::InterceptAndWait(interceptor, {"GET", "http://localhost/ferrolinksvc/none", {}, {}})));
}

TEST(WinInterceptor, StartsAndStopsCleanly) {
  // Twenty rounds of construction and destruction exercise starting and stopping the bridge
  // repeatedly.
  for (int i = 0; i < 20; ++i) {
    WinInterceptor interceptor{RouteTable(BridgeRoutes())};
    // Every other bridge is torn down without ever having run a job.
    if (i % 2 == 0) {
      EXPECT_TRUE(interceptor.Claims("http://localhost/ferrolinksvc/geolocation"));
    }
  }
}

TEST(WinInterceptor, AfterShutdownRequestsComeBackDeclinedWhole) {
  WinInterceptor interceptor{RouteTable(BridgeRoutes())};
  // Shutdown is given two seconds and must report success.
  EXPECT_TRUE(interceptor.Shutdown(std::chrono::seconds(2)));
  const auto outcome = lumen::net::InterceptAndWait(
      interceptor, {"POST", "http://localhost/ferrolinksvc/platform", {}, "body"});
  ASSERT_TRUE(std::holds_alternative<lumen::net::Declined>(outcome));
  const auto& back = std::get<lumen::net::Declined>(outcome).request;
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->url, "http://localhost/ferrolinksvc/platform");
  EXPECT_EQ(back->body, "body");
}

}  // namespace
}  // namespace lumen::win
