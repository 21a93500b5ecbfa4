#include "win/bridge/route_table.h"

#include <gtest/gtest.h>

#include <string>

#include "win/camera/usb_mode_set_request.h"
#include "win/handlers/browse_request.h"
#include "win/handlers/bundle_version_request.h"
#include "win/handlers/geolocation_request.h"
#include "win/handlers/platform_request.h"
#include "win/host/bridge_routes.h"

namespace lumen::win {
namespace {

// Routes that answer with their own name and the captures they see, so dispatch can be
// checked apart from any real handler.
struct Echo {
  static RequestResponse Answer(const std::wstring& text) {
    RequestResponse response;
    response.status = 200;
    response.location = text;
    return response;
  }
};

struct FirstRoute {
  static const RoutePattern& Pattern() {
    static const RoutePattern pattern = CompileRoutePattern(L".*/svc/item/(?P<Id>.*)$");
    return pattern;
  }
  static RequestResponse Process(const uri_request_t&, const MatchResults& what) {
    return Echo::Answer(L"first:" + Capture(what, "Id"));
  }
};

struct SecondRoute {  // overlaps the first one completely
  static const RoutePattern& Pattern() {
    static const RoutePattern pattern = CompileRoutePattern(L".*/svc/item/(?P<Key>.*)=(?P<Value>.*)$");
    return pattern;
  }
  static RequestResponse Process(const uri_request_t&, const MatchResults& what) {
    return Echo::Answer(L"second:" + Capture(what, "Key") + L"|" + Capture(what, "Value") + L"|" +
                        Capture(what, "NotInPattern"));
  }
};

struct ExactRoute {
  static const RoutePattern& Pattern() {
    static const RoutePattern pattern = CompileRoutePattern(L"/svc/exact");
    return pattern;
  }
  static RequestResponse Process(const uri_request_t&, const MatchResults&) { return Echo::Answer(L"exact"); }
};

struct BrokenRoute {  // does not compile: must be skipped, not matched, not thrown
  static const RoutePattern& Pattern() {
    static const RoutePattern pattern = CompileRoutePattern(L".*(?P<Open");
    return pattern;
  }
  static RequestResponse Process(const uri_request_t&, const MatchResults&) { return Echo::Answer(L"broken"); }
};

TEST(Dispatch, FirstFullMatchWinsAndNothingElseAnswers) {
  const RouteTable keyed_first({Route::Of<BrokenRoute>(), Route::Of<SecondRoute>(), Route::Of<FirstRoute>()});
  const RouteTable plain_first({Route::Of<FirstRoute>(), Route::Of<SecondRoute>()});

  // Greedy captures: Key runs up to the last "=".
  EXPECT_EQ(keyed_first.Dispatch(L"http://h/svc/item/a=1=2").location, L"second:a=1|2|");
  EXPECT_EQ(keyed_first.Dispatch(L"http://h/svc/item/a").location, L"first:a");
  EXPECT_EQ(plain_first.Dispatch(L"http://h/svc/item/a=1=2").location, L"first:a=1=2");

  // A full match is needed: a matching substring at either end is not enough.
  const RouteTable exact({Route::Of<ExactRoute>()});
  EXPECT_EQ(exact.Dispatch(L"/svc/exact").location, L"exact");
  EXPECT_EQ(exact.Dispatch(L"http://h/svc/exact").status, 404);
  EXPECT_EQ(exact.Dispatch(L"/svc/exact/").status, 404);

  const RequestResponse none = keyed_first.Dispatch(L"http://h/other/item/a");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.contentType.empty());
  EXPECT_TRUE(none.location.empty());
  EXPECT_FALSE(none.body);
  EXPECT_FALSE(keyed_first.Matches(L"http://h/other/item/a"));
  EXPECT_TRUE(keyed_first.Matches(L"http://h/svc/item/"));  // an empty capture still matches

  EXPECT_EQ(RouteTable({Route::Of<BrokenRoute>()}).Dispatch(L"anything").status, 404);
}

TEST(Dispatch, UrlsUpToThePlatformLimitAndAnyCharacterKeepTheirCaptures) {
  const RouteTable table({Route::Of<SecondRoute>(), Route::Of<FirstRoute>()});
  const std::wstring prefix = L"http://h/svc/item/";
  const std::wstring longest = prefix + std::wstring(kMaxRouteUrlLength - prefix.size(), L'x');
  EXPECT_EQ(table.Dispatch(longest).location, L"first:" + longest.substr(prefix.size()));
  EXPECT_EQ(table.Dispatch(longest + L"x").status, 404);  // longer than a browser sends
  EXPECT_FALSE(table.Matches(longest + L"x"));
  // Too long is said of a URL a route would take otherwise, and of no other.
  EXPECT_FALSE(table.TooLong(longest));
  EXPECT_TRUE(table.TooLong(longest + L"x"));
  EXPECT_FALSE(table.TooLong(L"http://h/other/" + std::wstring(kMaxRouteUrlLength, L'x')));
  EXPECT_FALSE(table.TooLong(L"http://h/svc/itemless"));

  // Characters beyond ASCII and line breaks are taken by `.` and come back unchanged.
  EXPECT_EQ(table.Dispatch(L"http://h/svc/item/k\u00e9\u4e2d=\U0001F600\nv\r").location,
            L"second:k\u00e9\u4e2d|\U0001F600\nv\r|");
  EXPECT_EQ(table.Dispatch(L"http://h/svc/item/\u00e9\u00e9").location, L"first:\u00e9\u00e9");
}

TEST(Dispatch, NearMissesOfTheUsbModeSetRouteAreNotMatched) {
  // Shapes that drive a backtracking engine into far more than linear time: they must still
  // get the plain answer (no route) and leave the full forms matching.
  std::wstring repeated = L"http://localhost/ferrolinksvc/device/usbmode?mode=";
  while (repeated.size() + 22 <= kMaxRouteUrlLength) repeated += L"&permanent=&powerDown=";
  std::wstring fuzzed = L"http://localhost/ferrolinksvc/device/usbmode?mode=";
  while (fuzzed.size() < 1000) fuzzed += L"mode=";
  fuzzed += L"&permanent=";
  while (fuzzed.size() + 11 <= kMaxRouteUrlLength) fuzzed += L"&powerDown=";
  for (const std::wstring& url : {repeated, fuzzed}) {
    EXPECT_EQ(RouteTable(BridgeRoutes()).Dispatch(url).status, 404);
    EXPECT_FALSE(RouteTable(BridgeRoutes()).Matches(url));
  }
  const std::wstring full = repeated.substr(0, 200) + L"&powerDown=x&autowakeDelay=1";
  MatchResults what;
  ASSERT_TRUE(UsbModeSetRequest::Pattern().FullMatch(full, &what));
  EXPECT_EQ(Capture(what, "Delay"), L"1");
  EXPECT_EQ(Capture(what, "PowerDown"), L"x");
}

TEST(Dispatch, EmptyTableAnswersTheDefault) {
  EXPECT_EQ(RouteTable(std::vector<Route>{}).Dispatch(L"http://localhost/ferrolinksvc/platform").status, 404);
}

// Which of this bridge's routes a URL reaches, told by the route's own pattern.
const char* RouteOf(const std::wstring& url) {
  if (!RouteTable(BridgeRoutes()).Matches(url)) return "none";
  if (PlatformRequest::Pattern().FullMatch(url)) return "platform";
  if (BundleVersionRequest::Pattern().FullMatch(url)) return "bundle";
  if (BrowseRequest::Pattern().FullMatch(url)) return "browse";
  if (GeolocationRequest::Pattern().FullMatch(url)) return "geolocation";
  return "other";
}

TEST(Routes, MatchOnlyTheirOwnUrls) {
  const struct {
    const wchar_t* url;
    const char* route;
  } cases[] = {
      {L"http://localhost/ferrolinksvc/platform", "platform"},
      {L"https://example.test:8443/deep/prefix/ferrolinksvc/platform", "platform"},
      {L"file:///ferrolinksvc/platform", "platform"},
      {L"http://localhost/ferrolinksvc/platform?x=1", "none"},
      {L"http://localhost/ferrolinksvc/platform/", "none"},
      {L"http://localhost/Ferrolinksvc/platform", "none"},
      {L"http://localhost/ferrolinksvc/PLATFORM", "none"},
      {L"http://localhost/ferrolinksvc/bundle/version", "none"},
      {L"http://localhost/ferrolinksvc/bundle/version/", "bundle"},
      {L"http://localhost/ferrolinksvc/bundle/version/com.x.y?z", "bundle"},
      {L"http://localhost/ferrolinksvc/geolocation", "geolocation"},
      {L"http://localhost/ferrolinksvc/geolocation?", "none"},
      {L"http://localhost/ferrolinksvc/web/browse/", "browse"},
      {L"http://localhost/ferrolinksvc/web/browse/http://h/x/StartPage.html", "browse"},
      {L"http://localhost/ferrolinksvc/web/browse", "none"},
      {L"http://localhost/ferrolinksvc/unknown", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(RouteOf(c.url), c.route) << std::string(c.url, c.url + std::wcslen(c.url));
  }
}

TEST(Routes, BrowseCaptureIsTheRawRestOfTheUrl) {
  MatchResults what;
  const std::wstring url = L"http://localhost/ferrolinksvc/web/browse/http%3A%2F%2Fa.test%2F?q=1&r=%20";
  ASSERT_TRUE(BrowseRequest::Pattern().FullMatch(url, &what));
  EXPECT_EQ(Capture(what, "Url"), L"http%3A%2F%2Fa.test%2F?q=1&r=%20");
  EXPECT_EQ(Capture(what, "Path"), L"");  // not a name of this pattern
}

}  // namespace
}  // namespace lumen::win
