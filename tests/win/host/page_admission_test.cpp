// The bridge's own check of the page behind a request, on the addresses the engine reports.
#include "win/host/page_admission.h"

#include <gtest/gtest.h>

#include <string>

namespace lumen::win {
namespace {

const std::wstring kBootstrap = L"file:///home/u/cam/bootstrap/Bootstrap.html";
const std::string kBootstrapDoc = "file:///home/u/cam/bootstrap/Bootstrap.html";
const std::wstring kStart = L"http://start.example.test:8080/site/StartPage.html?lang=en";

TEST(PageMayUseBridge, AdmitsWhatTheFilterWouldShowAndRefusesTheRest) {
  const NavigationWhitelist filter(kBootstrap, {L"zemba.com", L"test.localhost"});
  const struct {
    BridgeRequester requester;
    std::wstring startPage;
    bool admitted;
  } cases[] = {
      // The bootstrap page, local files and frames the page makes itself ("null" origin).
      {{kBootstrapDoc, "null", ""}, L"", true},
      {{kBootstrapDoc, "", ""}, L"", true},
      {{"file:///home/u/cam/bootstrap/Other.html", "null", ""}, L"", true},
      {{"about:blank", "null", ""}, L"", true},
      // The maker's sites, their origins and referrers.
      {{"http://www.zemba.com/start", "http://www.zemba.com", ""}, L"", true},
      {{"https://shop.ZEMBA.com:8443/x", "https://shop.zemba.com:8443", ""}, L"", true},
      {{"http://pages.test.localhost:9/a.html", "", "http://pages.test.localhost:9/a.html"}, L"", true},
      {{kBootstrapDoc, "http://pages.test.localhost:9", ""}, L"", true},
      // Foreign documents, whatever the request says of itself.
      {{"http://evil.test/a.html", "null", ""}, L"", false},
      {{"http://evil.test/a.html", "", ""}, L"", false},
      {{"http://evil.test/a.html", "http://www.zemba.com", ""}, L"", false},
      {{"http://zemba.com/", "", ""}, L"", false},
      {{"http://www.zemba.com%2F@evil.test/a.html", "", ""}, L"", false},
      {{"http://www.zemba.com.evil.test/", "", ""}, L"", false},
      {{"", "null", ""}, L"", false},
      // An allowed top document with a foreign frame or referrer inside it.
      {{kBootstrapDoc, "http://evil.test", ""}, L"", false},
      {{kBootstrapDoc, "http://evil.test:80", ""}, L"", false},
      {{"http://www.zemba.com/", "", "http://evil.test/frame.html"}, L"", false},
      {{kBootstrapDoc, "lumen-bridge://request", ""}, L"", false},
      // Local files: the bootstrap folder and below, and no other file, in the window or behind
      // a "null" origin whose Referer shows it; the Referer counts whenever it is there.
      {{kBootstrapDoc, "null", "file:///home/u/cam/bootstrap/sub/page.html"}, L"", true},
      {{kBootstrapDoc, "file://", ""}, L"", true},     // the engine's name for a file's origin
      {{kBootstrapDoc, "file://www.zemba.com", ""}, L"", false},
      {{kBootstrapDoc, "null", "file:///tmp/lumen-a1b2/evil.html"}, L"", false},
      {{kBootstrapDoc, "null", "file:///home/u/cam/bootstrap/../evil.html"}, L"", false},
      {{kBootstrapDoc, "null", "file://www.zemba.com/etc/hostname"}, L"", false},
      {{kBootstrapDoc, "null", "http://evil.test/"}, L"", false},
      {{"http://www.zemba.com/a", "http://www.zemba.com", "http://evil.test/frame.html"}, L"", false},
      {{"http://www.zemba.com/a", "http://www.zemba.com", "http://www.zemba.com/a"}, L"", true},
      {{"file:///tmp/lumen-a1b2/evil.html", "null", ""}, L"", false},
      {{"file:///home/u/cam/bootstrap-evil/x.html", "null", ""}, L"", false},
      {{"file://localhost/home/u/cam/bootstrap/Bootstrap.html", "null", ""}, L"", true},
      {{"file://www.zemba.com/home/u/cam/bootstrap/Bootstrap.html", "null", ""}, L"", false},
      {{"view-source:http://evil.test/", "", ""}, L"", false},
      {{"blob:http://evil.test/1f0e", "null", ""}, L"", false},
      {{"blob:http://www.zemba.com/1f0e", "null", ""}, L"", true},
      // The configured start page's site, and only that site.
      {{"http://start.example.test:8080/site/StartPage.html?lang=en", "http://start.example.test:8080", ""}, kStart, true},
      {{"http://start.example.test:8080/other.html", "", ""}, kStart, true},
      {{"http://START.example.test:8080/", "", ""}, kStart, true},
      {{"http://start.example.test:8081/", "", ""}, kStart, false},
      {{"https://start.example.test:8080/", "", ""}, kStart, false},
      {{"http://start.example.test/", "", ""}, kStart, false},
      {{"http://x.start.example.test:8080/", "", ""}, kStart, false},
      {{"http://start.example.test:8080/", "", ""}, L"", false},
      {{kBootstrapDoc, "http://start.example.test:8080", ""}, kStart, true},
      {{kBootstrapDoc, "http://start.example.test:8081", ""}, kStart, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageMayUseBridge(filter, c.requester, c.startPage), c.admitted)
        << "document " << c.requester.document << ", origin " << c.requester.origin << ", referer "
        << c.requester.referer;
  }
}

TEST(PageMayUseBridge, TheDefaultPortOfAStartPageIsItsOwn) {
  const NavigationWhitelist filter(kBootstrap, {});
  EXPECT_TRUE(PageMayUseBridge(filter, {"http://start.test:80/x", "", ""}, L"http://start.test/s"));
  EXPECT_TRUE(PageMayUseBridge(filter, {"https://start.test/x", "", ""}, L"https://start.test:443/s"));
  EXPECT_FALSE(PageMayUseBridge(filter, {"https://start.test/x", "", ""}, L"http://start.test/s"));
}

}  // namespace
}  // namespace lumen::win
