// Which of the window's requests go to lumenwin's bridge, for the addresses an attacker would
// try as well as the ones a page sends: the same route table the proxy uses, judged on the
// address as the engine hands it over, never decoded first.
#include "win/host/window_claims.h"

#include <gtest/gtest.h>

#include <string>

#include "win/bridge/route_pattern.h"

namespace lumen::win {
namespace {

TEST(RouteForWindow, ClaimsOnlyWhatARouteTakesAsWritten) {
  const std::string bridge = "http://localhost/ferrolinksvc/platform";
  const struct {
    std::string url;
    WindowRoute route;
  } cases[] = {
      {bridge, WindowRoute::kHandler},
      {"HTTP://localhost/ferrolinksvc/platform", WindowRoute::kHandler},  // a scheme in any case
      {"http://www.zemba.com:8080/a/ferrolinksvc/platform", WindowRoute::kHandler},
      {"http://a@b@localhost/ferrolinksvc/platform", WindowRoute::kHandler},  // any authority
      // https is never looked into; other schemes neither.
      {"https://localhost/ferrolinksvc/platform", WindowRoute::kNone},
      {"file:///ferrolinksvc/platform", WindowRoute::kNone},
      {"lumen-bridge://request/http%3A%2F%2Flocalhost%2Fferrolinksvc%2Fplatform", WindowRoute::kNone},
      {"blob:http://localhost/ferrolinksvc/platform", WindowRoute::kNone},
      {" http://localhost/ferrolinksvc/platform", WindowRoute::kNone},
      // Escapes stay escapes: what the engine sends is not the service path.
      {"http://localhost/%66errolinksvc/platform", WindowRoute::kNone},
      {"http://localhost/ferrolinksvc%2Fplatform", WindowRoute::kNone},
      {"http://localhost/ferrolinksvc/platform%00", WindowRoute::kNone},
      {"http://localhost/ferrolinksvc/platform\n", WindowRoute::kNone},
      {"http://localhost/ferrolinksvc/platform#frag", WindowRoute::kNone},
      // Text beyond ASCII in a capture is the route's; in the service path it is no route.
      {"http://localhost/ferrolinksvc/file/exists/C:/\xc3\xa9t\xc3\xa9", WindowRoute::kHandler},
      {"http://localhost/ferrolinksvc/pl\xc3\xa4tform", WindowRoute::kNone},
      {"http://localhost/ferrolinksvc/file/exists/\xff\xfe", WindowRoute::kHandler},  // not UTF-8
      // The start page route, wherever it is named.
      {"http://evil.test/x/StartPage.html?a=b", WindowRoute::kStartPage},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteForWindow(c.url), c.route) << c.url;
}

// At the platform's length a route's address is the route's; one character more is still the
// bridge's (which answers 414), never the network's; a long address no route takes stays the
// network's.
TEST(RouteForWindow, TheLengthLimitKeepsAddressesWithTheBridge) {
  const std::string prefix = "http://localhost/ferrolinksvc/file/exists/";
  const std::string atLimit = prefix + std::string(kMaxRouteUrlLength - prefix.size(), 'a');
  EXPECT_EQ(RouteForWindow(atLimit), WindowRoute::kHandler);
  EXPECT_EQ(RouteForWindow(atLimit + "a"), WindowRoute::kHandler);
  EXPECT_EQ(RouteForWindow(atLimit + std::string(1 << 20, 'a')), WindowRoute::kHandler);
  EXPECT_EQ(RouteForWindow("http://localhost/other/" + std::string(kMaxRouteUrlLength, 'a')), WindowRoute::kNone);
  EXPECT_TRUE(ClaimsForWindow(atLimit + "a"));
}

}  // namespace
}  // namespace lumen::win
