// The window's navigation filter, on the URLs the engine hands it.
#include "win/host/navigation_whitelist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "win/sys/url_escape.h"

namespace lumen::win {
namespace {

const std::wstring kBootstrap = L"file:///home/a b/cam/bootstrap/Bootstrap.html";

TEST(NavigationWhitelist, AllowsWhatTheFilterAllowsAndCancelsTheRest) {
  const NavigationWhitelist filter(kBootstrap, {L"zemba.com", L"zembacam.com", L"test.localhost"});
  const struct {
    const wchar_t* url;
    bool allowed;
  } cases[] = {
      {L"file:///home/a%20b/cam/bootstrap/Bootstrap.html", true},  // as the engine escapes it
      {L"FILE:///HOME/A%20B/CAM/BOOTSTRAP/BOOTSTRAP.HTML", true},  // other letter case
      {L"file:///home/a%20b/cam/bootstrap/Other.html", true},      // no domain
      {L"about:blank", true},
      {L"data:text/html,hello", true},
      {L"http://www.zemba.com/start", true},
      {L"https://SHOP.ZembaCam.COM:8443/x?y=1", true},
      {L"http://pages.test.localhost:8080/allowed.html", true},
      {L"http://zemba.com/", false},              // the name itself, without a dot before it
      {L"http://www.zemba.com.evil.example/", false},
      {L"http://notzemba.com/", false},
      {L"http://127.0.0.1:8080/page.html", false},
      {L"http://localhost/ferrolinksvc/platform", false},
      {L"https://example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.Allows(c.url), c.allowed) << std::string(c.url, c.url + wcslen(c.url));
}

TEST(NavigationWhitelist, AUrlTooLongToCanonicaliseIsStillJudgedByItsDomain) {
  const NavigationWhitelist filter(kBootstrap, {L"zemba.com"});
  const std::wstring padding(3000, L'a');
  EXPECT_FALSE(filter.Allows(L"http://evil.example/?" + padding));
  EXPECT_TRUE(filter.Allows(L"http://www.zemba.com/?" + padding));
}

TEST(NavigationWhitelist, DomainsAreMatchedLiterally) {
  const NavigationWhitelist filter(kBootstrap, {L"a.b"});
  EXPECT_TRUE(filter.Allows(L"http://x.a.b/"));
  EXPECT_FALSE(filter.Allows(L"http://x.aXb/"));  // the dot in the name is no wildcard
}

TEST(NavigationWhitelist, RecognisesTheBootstrapPageInAnyCase) {
  const NavigationWhitelist filter(kBootstrap, {});
  EXPECT_TRUE(filter.IsBootstrap(L"file:///home/a%20b/cam/bootstrap/Bootstrap.html"));
  EXPECT_TRUE(filter.IsBootstrap(L"file:///home/a%20b/cam/BOOTSTRAP/bootstrap.html"));
  EXPECT_FALSE(filter.IsBootstrap(L"file:///home/a%20b/cam/bootstrap/Bootstrap.htm"));
}

TEST(MakerDomains, DefaultsToThreeAndTakesTheSettingInstead) {
  unsetenv("LUMEN_MAKER_DOMAINS");
  EXPECT_EQ(MakerDomains().size(), 3u);
  setenv("LUMEN_MAKER_DOMAINS", "one.test, two.test three.test", 1);
  EXPECT_EQ(MakerDomains(), (std::vector<std::wstring>{L"one.test", L"two.test", L"three.test"}));
  unsetenv("LUMEN_MAKER_DOMAINS");
}

TEST(CoInternetParseUrl, DomainIsTheHostNameOrAFailure) {
  const struct {
    const wchar_t* url;
    const wchar_t* domain;  // null: no domain
  } cases[] = {
      {L"http://WWW.Zemba.com:8080/a?b#c", L"www.zemba.com"},
      {L"https://user:pw@shop.zemba.com/", L"shop.zemba.com"},
      {L"http://[::1]:80/", L"::1"},
      {L"file:///tmp/x.html", nullptr},
      {L"about:blank", nullptr},
      {L"not a url", nullptr},
  };
  for (const auto& c : cases) {
    std::wstring out;
    HRESULT hr = CoInternetParseUrl(c.url, PARSE_DOMAIN, 0, out, INTERNET_MAX_URL_LENGTH);
    if (c.domain) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(out, c.domain);
    } else {
      EXPECT_TRUE(FAILED(hr)) << std::string(c.url, c.url + wcslen(c.url));
    }
  }
}

}  // namespace
}  // namespace lumen::win
