// Where the web process sends each request of the window's pages, before it leaves.
#include "common/webview/web_extension_claims.h"

#include <gtest/gtest.h>

#include <string>

namespace lumen::webview {
namespace {

using Way = ExtensionRoute::Way;

TEST(RouteInExtension, BridgeAnswersStartPageFollowsTheConfiguredPageRestGoesToTheNetwork) {
  const std::string configured = "http://www.zemba.com/site/Configured.html";
  const struct {
    const char* url;
    std::string startPage;
    Way way;
  } cases[] = {
      {"http://localhost/ferrolinksvc/platform", "", Way::kBridge},
      {"http://localhost/ferrolinksvc/platform", configured, Way::kBridge},
      {"HTTP://localhost/ferrolinksvc/geolocation", "", Way::kBridge},
      // https is never looked into, and a URL no route matches in full goes to the network.
      {"https://localhost/ferrolinksvc/platform", "", Way::kNetwork},
      {"http://localhost/ferrolinksvc/platform/", "", Way::kNetwork},
      {"http://localhost/ferrolinksvc/unknown", "", Way::kNetwork},
      {"http://www.zemba.com/site/index.html", configured, Way::kNetwork},
      // The start page: its own address without a configured page, else the configured page.
      {"http://www.zemba.com/site/StartPage.html?lang=en", "", Way::kNetwork},
      {"http://www.zemba.com/site/StartPage.html?lang=en", configured, Way::kRedirect},
      {"http://evil.example/StartPage.html", configured, Way::kRedirect},
      {"https://www.zemba.com/site/StartPage.html", configured, Way::kNetwork},
      // An earlier route that matches wins over the start page.
      {"http://localhost/ferrolinksvc/web/browse/http://x/StartPage.html", configured, Way::kBridge},
  };
  for (const auto& c : cases) {
    const ExtensionRoute route = RouteInExtension(c.url, c.startPage);
    EXPECT_EQ(route.way, c.way) << c.url << " with start page '" << c.startPage << "'";
    EXPECT_EQ(route.location, route.way == Way::kRedirect ? c.startPage : "") << c.url;
  }
}

}  // namespace
}  // namespace lumen::webview
