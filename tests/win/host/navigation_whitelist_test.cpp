// The window's navigation filter, on the URLs the engine hands it.
#include "win/host/navigation_whitelist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text/utf.h"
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
      // The host is the one the engine connects to, read before anything is decoded.
      {L"http://www.zemba.com%2F@evil.test:18080/a.html", false},
      {L"http://www.zemba.com%23@evil.test:18080/a.html", false},
      {L"http://www.zemba.com%3F@evil.test:18080/a.html", false},
      {L"http://%00@evil.test/a.html", false},
      {L"http://evil.test%00.zemba.com/", false},
      {L"http://evil.test/%00.zemba.com", false},
      {L"http://www.zemba.com@evil.test/", false},
      {L"http://evil.test@www.zemba.com/", true},   // the user part is no host
      {L"http://a@www.zemba.com@evil.test/", false},  // the last "@" ends the user part
      {L"http://evil.test\\.zemba.com/", false},     // a backslash ends the host, as "/" does
      {L"http://evil.test/.zemba.com", false},
      {L"http://evil.test?.zemba.com", false},
      {L"http://evil.test#.zemba.com", false},
      {L"http://evil.test:80.zemba.com/", false},
      {L"http:evil.test/", false},                   // no slashes, still a host to the engine
      {L"http:/\\evil.test/", false},
      {L"http:www.zemba.com/x", true},
      {L"http:///www.zemba.com/x", true},
      {L" \thttp://evil.test/", false},
      {L"http://ev\nil.test/", false},
      {L"http://www.ZEMBA.com%2Fx/", false},          // a host that is no host name
      {L"http://ev%69l.zemba.com/", true},            // an escaped letter of the host itself
      {L"http://www.zemba.com./", false},             // the name must end the host
      {L"http:///", false},                           // a web URL without a host
      {L"http://", false},
      {L"blob:http://www.zemba.com/1f0e", true},     // made by a page already allowed in
      {L"lumen-bridge://request/http%3A%2F%2Fevil.test%2F", false},
      {L"no scheme at all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.Allows(c.url), c.allowed) << std::string(c.url, c.url + wcslen(c.url));
}

// A real program folder: the bootstrap folder with a page below it and links in it, one into
// the folder and two out of it, and beside it a foreign file and a folder whose name begins
// with the bootstrap folder's.
class NavigationWhitelistFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumen-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    const std::filesystem::path boot = root_ / "cam" / "bootstrap";
    std::filesystem::create_directories(boot / "sub");
    std::filesystem::create_directories(root_ / "outside");
    std::filesystem::create_directories(root_ / "cam" / "bootstrap-evil");
    for (const auto& file : {boot / "Bootstrap.html", boot / "sub" / "page.html", root_ / "outside" / "evil.html",
                             root_ / "cam" / "bootstrap-evil" / "x.html"})
      std::ofstream(file) << "<p>page</p>";
    std::filesystem::create_directory_symlink(root_ / "outside", boot / "escape");
    std::filesystem::create_symlink(root_ / "outside" / "evil.html", boot / "out.html");
    std::filesystem::create_symlink(boot / "sub" / "page.html", boot / "inner.html");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(NavigationWhitelistFiles, AmongLocalFilesOnlyTheBootstrapFolderAndBelow) {
  const std::string r = root_.string();
  const std::string b = "file://" + r + "/cam/bootstrap";
  const NavigationWhitelist filter(text::Utf8ToWide(b + "/Bootstrap.html"), {L"zemba.com"});
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {b + "/Bootstrap.html", true},
      {b + "/sub/page.html", true},
      {b + "/sub/page.html?x=1#top", true},
      {b + "/", true},                                   // the folder itself
      {b + "/sub/../Bootstrap.html", true},
      {b + "/inner.html", true},                         // a link that stays in the folder
      {"file://localhost" + r + "/cam/bootstrap/sub/page.html", true},
      {"file://LOCALHOST" + r + "/cam/bootstrap/sub/page.html", true},
      {"file:" + r + "/cam/bootstrap/sub/page.html", true},
      {"file://" + r + "\\cam\\bootstrap\\sub\\page.html", true},
      {"view-source:" + b + "/sub/page.html", true},
      {"blob:file:///0b6e4d4e-0a40-4a0b-9f0e-2c1a3f1d1e77", true},  // made by a file document
      // Just outside the folder, by every road.
      {b + "/../outside/evil.html", false},
      {b + "/%2e%2e/%2E%2e/outside/evil.html", false},
      {b + "/sub/.%2E/..%2F../outside/evil.html", false},
      {b + "/escape/evil.html", false},                  // a link out of the folder
      {b + "/out.html", false},
      {"file://" + r + "/cam/bootstrap-evil/x.html", false},  // a name that begins like the folder
      {"file://" + r + "/cam/Bootstrap.html", false},
      {"file://" + r + "/cam", false},
      {"file:///etc/hostname", false},
      {b + "/Bootstrap.html%00/../../../outside/evil.html", false},
      // A host in a file URL: the engine loads the same local path under a name like a site's.
      {"file://www.zemba.com/etc/hostname", false},
      {"file://www.zemba.com" + r + "/cam/bootstrap/sub/page.html", false},
      {"file://127.0.0.1" + r + "/cam/bootstrap/sub/page.html", false},
      {"file://localhost." + r + "/cam/bootstrap/sub/page.html", false},
      {"view-source:file:///etc/hostname", false},
      {"view-source:view-source:" + b + "/../outside/evil.html", false},
      {"blob:file://www.zemba.com/0b6e4d4e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.Allows(text::Utf8ToWide(c.url)), c.allowed) << c.url;
}

TEST(NavigationWhitelist, WrappedAddressesAreJudgedByWhatTheyWrap) {
  const NavigationWhitelist filter(kBootstrap, {L"zemba.com"});
  const struct {
    const wchar_t* url;
    bool allowed;
  } cases[] = {
      {L"view-source:http://www.zemba.com/start", true},
      {L"view-source:http://evil.test/", false},
      {L"view-source:view-source:http://www.zemba.com/", true},
      {L"VIEW-SOURCE:view-source:http://evil.test/", false},
      {L"view-source:http://www.zemba.com%2F@evil.test/", false},
      {L"blob:https://shop.zemba.com/1f0e", true},
      {L"blob:http://evil.test/1f0e", false},
      {L"Blob:HTTP://www.zemba.com.evil.test/1f0e", false},
      {L"blob:null/1f0e", true},                         // made by a document without a web origin
      {L"blob:nullx/1f0e", false},
      {L"blob:null@evil.test/1f0e", false},
      {L"blob:blob:http://www.zemba.com/1f0e", false},
      {L"blob:view-source:http://www.zemba.com/", false},
      {L"view-source:blob:http://evil.test/1f0e", false},
      {L"view-source:blob:http://www.zemba.com/1f0e", true},
      // Authorities with more than one separator, and text outside ASCII in the host.
      {L"http://a@b@www.zemba.com/", true},               // the last "@" ends the user part
      {L"http://www.zemba.com@a@evil.test/", false},
      {L"http://www.zemba.com:80:80/", false},
      {L"http://www.zemba.com//evil.test/", true},        // a path after the host
      {L"http:\\\\evil.test\\.zemba.com/", false},
      {L"http://www.zemba.com。evil.test/", false},  // an ideographic full stop is a dot
      {L"http://www.zemba.com⁄evil.test/", false},
      {L"http://evil.test。zemba.com/", true},        // ... under the maker's domain, as the engine reads it
  };
  for (const auto& c : cases) EXPECT_EQ(filter.Allows(c.url), c.allowed) << text::WideToUtf8(c.url);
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
      {L"data:text/html,<a href=http://evil.test/>", nullptr},
      {L"http://xn--bcher-kva.zemba.com/", L"xn--bcher-kva.zemba.com"},
      {L"http://b\u00fccher.Zemba.com/", L"xn--bcher-kva.zemba.com"},
      {L"HTTPS:\\\\Shop.Zemba.com\\x", L"shop.zemba.com"},
      {L"http://u:p%40x@www.zemba.com:81/", L"www.zemba.com"},
      {L"http://%00@evil.test/", L"evil.test"},
      {L"http:///evil.test/x", L"evil.test"},
  };
  for (const auto& c : cases) {
    std::wstring out;
    HRESULT hr = CoInternetParseUrl(c.url, PARSE_DOMAIN, 0, out, INTERNET_MAX_URL_LENGTH);
    if (c.domain) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(out, c.domain);
    } else {
      EXPECT_EQ(hr, E_FAIL) << std::string(c.url, c.url + wcslen(c.url));
    }
  }
  // Unreadable URLs, and web URLs whose host is missing or no host name, are failures of their
  // own: the filter refuses them, where it lets URLs without a host through.
  for (const wchar_t* url : {L"not a url", L":x", L"1http://x/", L"https://", L"http:?x",
                             L"http://a b.zemba.com/", L"http://[fe80::1%25eth0]/",
                             L"http://evil.test%2F.zemba.com/", L"http://[::1/"}) {
    std::wstring out;
    EXPECT_EQ(CoInternetParseUrl(url, PARSE_DOMAIN, 0, out, INTERNET_MAX_URL_LENGTH),
              INET_E_INVALID_URL)
        << std::string(url, url + wcslen(url));
  }
  std::wstring tooSmall;
  EXPECT_EQ(CoInternetParseUrl(L"http://ab.zemba.com/", PARSE_DOMAIN, 0, tooSmall, 12), E_POINTER);
  EXPECT_EQ(CoInternetParseUrl(L"http://ab.zemba.com/", PARSE_DOMAIN, 0, tooSmall, 13), S_OK);
}

}  // namespace
}  // namespace lumen::win
