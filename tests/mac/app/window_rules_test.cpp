// The Mac window's rules: which URLs the start page override replaces, which navigations and
// content loads the whitelist lets through, and which requests go to the bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mac/app/window/start_page_pattern.h"
#include "mac/app/window/window_claims.h"
#include "mac/app/window/window_whitelist.h"

namespace lumen::mac {
namespace {

TEST(StartPagePattern, MatchesTheWholeUrl) {
  struct Case {
    const char* url;
    bool matches;
  } cases[] = {
      {"http://www.zemba.com/StartPage.html", true},
      {"http://www.zemba.com/StartPage.html?x", true},
      {"https://other.example/a/StartPage.html#top", true},
      {"http://host/StartPageXhtml", true},   // the dot is a wildcard
      {"http://host/StartPagehtml", false},   // ... for exactly one character
      {"http://host/StartPage.htm", false},
      {"http://host/startpage.html", false},  // case-sensitive
      {"StartPage.html", false},              // the slash is part of the pattern
      {"/StartPage.html", true},
      {"http://host/StartPage/StartPage.html", true},  // a later occurrence counts
      {"http://host/StartPage.html\n", false},         // no line break anywhere
      {"http://host/a\nb/StartPage.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesStartPagePattern(c.url), c.matches) << c.url;
}

TEST(StartPagePattern, OverrideQualifies) {
  const std::optional<std::string> start = "http://pages.example/StartPage.html?lang=en";
  EXPECT_TRUE(QualifiesForOverride("http://www.zemba.com/StartPage.html?x", start));
  EXPECT_FALSE(QualifiesForOverride(*start, start)) << "the override itself is never replaced";
  EXPECT_FALSE(QualifiesForOverride("http://www.zemba.com/StartPage.html?x", std::nullopt));
  EXPECT_FALSE(QualifiesForOverride("http://www.zemba.com/Other.html", start));
}

TEST(WindowClaims, HttpAndHttpsWithTheServicePath) {
  struct Case {
    const char* url;
    bool claimed;
  } cases[] = {
      {"http://localhost/ferrolinksvc/platform", true},
      {"HTTPS://any.host:8443/x/ferrolinksvc", true},
      {"http://localhost/FerroLinkSvc/platform", false},  // case-sensitive path
      {"file:///tmp/ferrolinksvc/platform", false},
      {"lumen-bridge://request/http%3A%2F%2Fh%2Fferrolinksvc", false},
      {"http://localhost/ferrolink/platform", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ClaimsForWindow(c.url), c.claimed) << c.url;
}

TEST(HostOfUrl, TakesTheAuthoritysHost) {
  EXPECT_EQ(HostOfUrl("http://www.zemba.com:8080/a?b#c"), "www.zemba.com");
  EXPECT_EQ(HostOfUrl("http://user:pw@www.zemba.com/"), "www.zemba.com");
  EXPECT_EQ(HostOfUrl("http://[::1]:80/"), "[::1]");
  EXPECT_EQ(HostOfUrl("file:///tmp/x"), "");
  EXPECT_EQ(HostOfUrl("about:blank"), std::nullopt);
}

class WindowWhitelistTest : public ::testing::Test {
 protected:
  WindowWhitelist whitelist{"file:///opt/lumen/bin/bootstrap/Bootstrap.html", {"zemba.com", "zembacam.com"}};
};

TEST_F(WindowWhitelistTest, Navigations) {
  const std::optional<std::string> start = "http://pages.example/start.html";
  struct Case {
    const char* url;
    bool withStart, allowed;
  } cases[] = {
      {"file:///opt/lumen/bin/bootstrap/Bootstrap.html", false, true},
      {"file:///opt/lumen/bin/bootstrap/Bootstrap.html?q=1#f", false, true},  // same path
      {"file:///opt/lumen/bin/bootstrap/Other.html", false, false},
      {"http://www.zemba.com/x", false, true},
      {"http://a.b.zembacam.com/x", false, true},
      {"http://zemba.com/x", false, false},          // the bare domain is not under it
      {"http://www.ZEMBA.com/x", false, false},      // case-sensitive suffix
      {"http://www.zemba.com.evil.example/", false, false},
      {"http://evilzemba.com/", false, false},
      {"http://pages.example/start.html", false, false},
      {"http://pages.example/start.html", true, true},   // the start page itself
      {"http://pages.example/start.html?x", true, false},
      {"about:blank", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(whitelist.AllowsNavigation(c.url, c.withStart ? start : std::nullopt), c.allowed) << c.url;
}

// What a page would try: files under a host or beside the page, wrapped addresses, authorities
// with more than one separator, text the engine reads otherwise. Navigations and content alike.
TEST_F(WindowWhitelistTest, HostileAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"file://localhost/opt/lumen/bin/bootstrap/Bootstrap.html", true},
      {"file://x.zemba.com/etc/hostname", false},    // a local file, whatever host it names
      {"file://www.zemba.com/opt/lumen/bin/bootstrap/Bootstrap.html", false},
      {"file:///opt/lumen/bin/bootstrap/../bootstrap/Bootstrap.html", false},
      {"file:///opt/lumen/bin/bootstrap/%2e%2e/bootstrap/Bootstrap.html", false},
      {"file:///tmp/lumen-a1b2/evil.html", false},
      {"HTTP://www.zemba.com/x", true},              // the scheme in any case
      {"ftp://www.zemba.com/x", false},              // a site is http or https
      {"view-source:http://www.zemba.com/x", true},
      {"view-source:http://evil.example/", false},
      {"view-source:view-source:http://evil.example/", false},
      {"view-source:file://x.zemba.com/etc/hostname", false},
      {"blob:http://www.zemba.com/1f0e", true},
      {"blob:http://evil.example/1f0e", false},
      {"blob:file:///1f0e", true},                   // made by the bootstrap page
      {"blob:file://x.zemba.com/1f0e", false},
      {"blob:null/1f0e", true},                      // ... as the engine names its origin
      {"blob:nullx/1f0e", false},
      {"blob:blob:http://www.zemba.com/1f0e", false},
      {"http://evil.example@www.zemba.com/", true},  // the user part is no host
      {"http://a@b@www.zemba.com/", true},
      {"http://www.zemba.com@evil.example/", false},
      {"http://evil.example\\.zemba.com/", false},  // a backslash ends the host
      {"http://evil.example\\@www.zemba.com/", false},
      {"http://evil.example%2f.zemba.com/", false},   // an escape, a blank or a break in the host
      {"http://evil example.zemba.com/", false},
      {"http://evil.example\n.zemba.com/", false},
      {"http://www.zemba.com\xE3\x80\x82" "evil.example/", false},  // text outside ASCII
      {"http://evil.example\xE3\x80\x82" "zemba.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whitelist.AllowsNavigation(c.url, std::nullopt), c.allowed) << c.url;
    EXPECT_EQ(whitelist.AllowsContent(c.url), c.allowed) << c.url;
  }
}

TEST_F(WindowWhitelistTest, ContentIgnoresTheStartPage) {
  EXPECT_TRUE(whitelist.AllowsContent("file:///opt/lumen/bin/bootstrap/Bootstrap.html#x"));
  EXPECT_TRUE(whitelist.AllowsContent("https://www.zemba.com/"));
  EXPECT_FALSE(whitelist.AllowsContent("http://zemba.com/"));
  EXPECT_FALSE(whitelist.AllowsContent("http://pages.example/start.html"));
}

TEST_F(WindowWhitelistTest, OnlyPagesTheWindowShowsUseTheBridge) {
  const std::string boot = "file:///opt/lumen/bin/bootstrap/Bootstrap.html";
  const std::optional<std::string> start = "http://pages.example:8080/start.html";
  struct Case {
    std::string document, origin, referer;
    bool withStart, admitted;
  } cases[] = {
      {boot, "null", "", false, true},                       // the bootstrap page
      {boot, "", "", false, true},
      {"about:blank", "null", "", false, true},
      {"http://www.zemba.com/a", "http://www.zemba.com", "", false, true},
      {"http://www.zemba.com/a", "", "http://www.zemba.com/a", false, true},
      {"file:///opt/lumen/bin/bootstrap/Other.html", "null", "", false, false},
      {"http://evil.example/", "http://evil.example", "", false, false},
      {"", "null", "", false, false},                       // no window behind it
      // A maker page's document, but the request comes from a foreign frame or page.
      {"http://www.zemba.com/a", "http://evil.example", "", false, false},
      {"http://www.zemba.com/a", "", "http://evil.example/x", false, false},
      // The configured start page's site, only while it is configured.
      {"http://pages.example:8080/other.html", "http://pages.example:8080", "", true, true},
      {"http://pages.example:8080/other.html", "http://pages.example:8080", "", false, false},
      {"http://pages.example:9090/other.html", "", "", true, false},
      // A frame behind "null" whose Referer shows a foreign file or site; the Referer counts
      // whenever it is there.
      {boot, "null", "file:///tmp/lumen-a1b2/evil.html", false, false},
      {boot, "null", "file://x.zemba.com/etc/hostname", false, false},
      {boot, "null", "http://evil.example/", false, false},
      {boot, "null", boot, false, true},
      {boot, "file://", "", false, true},            // the engine's name for a file's origin
      {boot, "file://x.zemba.com", "", false, false},
      {"http://www.zemba.com/a", "http://www.zemba.com", "http://evil.example/x", false, false},
      {"file://x.zemba.com/etc/hostname", "null", "", false, false},
      {"blob:http://evil.example/1f0e", "null", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageMayUseBridge(whitelist, c.document, c.origin, c.referer, c.withStart ? start : std::nullopt),
              c.admitted)
        << c.document << " | " << c.origin << " | " << c.referer << " | start " << c.withStart;
  }
  // A start page configured as a file is that file alone, not every file as its site.
  const std::optional<std::string> fileStart = "file:///opt/pages/start.html";
  EXPECT_TRUE(PageMayUseBridge(whitelist, *fileStart, "null", "", fileStart));
  EXPECT_FALSE(PageMayUseBridge(whitelist, "file:///tmp/lumen-a1b2/evil.html", "null", "", fileStart));
}

}  // namespace
}  // namespace lumen::mac
