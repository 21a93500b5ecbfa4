// Which hosts the page policy fetches from and which pages' requests the bridge admits, at the
// edge of each rule: loopback ranges and names, the maker's domains, hosts and origins named on
// the command line, the spellings an attacker would try, and how the setting that names the
// maker's domains is split.
#include "common/net/page_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/environment.h"

namespace lumen::net {
namespace {

// Sets LUMEN_MAKER_DOMAINS (or removes it) for one test and puts the old value back.
class MakerDomainsSetting {
 public:
  MakerDomainsSetting() {
    if (const char* old = std::getenv("LUMEN_MAKER_DOMAINS")) saved_ = old;
  }
  ~MakerDomainsSetting() { Set(saved_); }
  void Set(const std::optional<std::string>& value) {
    if (value) {
      testing_support::SetEnvironment("LUMEN_MAKER_DOMAINS", *value);
    } else {
      testing_support::UnsetEnvironment("LUMEN_MAKER_DOMAINS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PagePolicyEdges, HostsJustInsideAndJustOutsideEachRule) {
  PagePolicy policy({"maker.test"}, {});
  policy.AllowHost("Dev.Example");
  policy.AllowHost("[::2]");
  policy.AllowHost("");  // an empty --allow-host names no host
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      // 127.0.0.0/8, and the addresses on either side of it.
      {"127.0.0.0", true},
      {"127.255.255.255", true},
      {"126.255.255.255", false},
      {"128.0.0.0", false},
      {"0.0.0.0", false},
      // ::1 alone; its neighbours are not loopback (::2 is allowed by name above).
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"[::1]", true},
      {"::", false},
      {"::3", false},
      {"::ffff:127.0.0.1", false},
      {"[::3]", false},
      {"[]", false},
      {"[::1", false},
      {"::1]", false},
      // localhost and its sub-domains, not names that only contain it.
      {"localhost", true},
      {"LocalHost", true},
      {"a.localhost", true},
      {"a.b.localhost", true},
      {"xlocalhost", false},
      {"localhostx", false},
      {"localhost.evil", false},
      {"a-localhost", false},
      // One trailing dot names the same host; two do not.
      {"localhost.", true},
      {"www.maker.test.", true},
      {"www.maker.test..", false},
      {"localhost..", false},
      {".", false},
      {"", false},
      // The maker's domain needs a label in front, joined by a dot.
      {"a.maker.test", true},
      {"maker.test", false},
      {"maker.test.", false},
      {"amaker.test", false},
      {"a.maker.tes", false},
      {"a.maker.test.evil", false},
      // Hosts allowed by name are allowed exactly, in any letter case.
      {"dev.example", true},
      {"DEV.EXAMPLE.", true},
      {"www.dev.example", false},
      {"ev.example", false},
      {"dev.exampl", false},
      {"dev.example.evil", false},
      {"::2", true},
      {"[::2]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.AllowsHost(c.host), c.allowed) << "\"" << c.host << "\"";
}

// The policy of a program started with two origins and a host named on the command line.
PagePolicy NamedPolicy() {
  PagePolicy policy({"maker.test"}, {"dev.example"});
  EXPECT_TRUE(policy.AllowOrigin("http://127.0.0.1:5173"));
  EXPECT_TRUE(policy.AllowOrigin("https://Pages.Example.TEST:8443/"));
  EXPECT_TRUE(policy.AllowOrigin("http://[::1]:9000"));
  return policy;
}

TEST(PagePolicyEdges, OriginsAdmittedAreTheProgramsTheMakersAndTheNamedOnly) {
  const PagePolicy policy = NamedPolicy();
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      // The program's own origin, however a client spells it; its neighbours are not.
      {"http://localhost", true},
      {"HTTP://LocalHost", true},
      {"http://localhost:80", true},
      {"http://localhost:080", true},
      {"http://localhost:8080", false},
      {"http://localhost:79", false},
      {"http://localhost:81", false},
      {"https://localhost", false},
      {"https://localhost:80", false},
      {"http://localhost.", false},  // another origin, served by whatever listens on port 80
      {"http://x.localhost", false},
      {"http://127.0.0.1", false},
      {"http://[::1]", false},
      // Loopback servers nobody named: another user's among them.
      {"http://127.0.0.1:9000", false},
      {"http://127.0.0.2:5173", false},
      {"http://a.localhost:5173", false},
      // No web origin: a local file or a sandboxed frame, extensions, other schemes.
      {"null", false},
      {"NULL", false},
      {"", false},
      {"file://", false},
      {"moz-extension://0a1b2c3d", false},
      {"chrome-extension://abcdefghijklmnop", false},
      {"foo://localhost", false},
      {"ws://localhost", false},
      {"httpx://localhost", false},
      {"http:localhost", false},
      // Not an origin as a browser writes one: a path, a query, a fragment, user information,
      // two origins, blanks, an empty or impossible port, a name in another script.
      {"http://localhost/", false},
      {"http://localhost/ferrolinksvc", false},
      {"http://localhost?", false},
      {"http://localhost#", false},
      {"http://user@localhost", false},
      {"http://evil.invalid@localhost", false},
      {"http://localhost@evil.invalid", false},
      {"http://localhost\\@evil.invalid", false},
      {"http://localhost, http://localhost", false},
      {"http://localhost http://evil.invalid", false},
      {" http://localhost", false},
      {"http://localhost ", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:4294967376", false},  // 80 once it wraps around
      {"http://localhost:+80", false},
      {"http://l\xD0\xBE" "calhost", false},  // a Cyrillic "o"
      {"http://", false},
      {"https://:443", false},
      {"http://[]", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      // The maker's hosts, whatever the scheme and port; not the domain itself nor look-alikes.
      {"https://www.maker.test", true},
      {"http://www.maker.test:8080", true},
      {"HTTPS://A.B.MAKER.TEST", true},
      {"https://www.maker.test.", true},
      {"https://maker.test", false},
      {"https://evilmaker.test", false},
      {"https://www.maker.test.evil.invalid", false},
      {"https://www.maker.test/x", false},
      {"wss://www.maker.test", false},
      // Origins named on the command line: exactly, scheme, host and port.
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1:5172", false},
      {"http://127.0.0.1:5174", false},
      {"https://127.0.0.1:5173", false},
      {"http://localhost:5173", false},
      {"https://pages.example.test:8443", true},
      {"https://PAGES.example.test:8443", true},
      {"https://pages.example.test", false},
      {"http://pages.example.test:8443", false},
      {"http://[::1]:9000", true},
      {"http://[::1]:9001", false},
      // A host named for fetching only: its pages do not use the bridge.
      {"http://dev.example", false},
      {"https://dev.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.AllowsOrigin(c.origin), c.allowed) << "\"" << c.origin << "\"";

  // Local file pages only when asked for, and then "null" alone.
  PagePolicy files = NamedPolicy();
  files.AllowFilePages(true);
  EXPECT_TRUE(files.AllowsOrigin("null"));
  for (const char* origin : {"NULL", "file://", "null, null", "http://localhost:8080"}) {
    EXPECT_FALSE(files.AllowsOrigin(origin)) << origin;
  }
}

TEST(PagePolicyEdges, NamedOriginsMustBeOriginsAndTheirHostsAreFetched) {
  PagePolicy policy({"maker.test"}, {});
  for (const char* bad : {"", "null", "127.0.0.1:5173", "localhost", "file:///tmp", "ftp://host",
                          "http://host/path", "http://host//", "http://user@host", "http://host:0",
                          "http://host:", "chrome-extension://abc"}) {
    EXPECT_FALSE(policy.AllowOrigin(bad)) << bad;
  }
  EXPECT_FALSE(policy.AllowsHost("host"));
  EXPECT_FALSE(policy.AllowsHost("pages.example.test"));
  EXPECT_TRUE(policy.AllowOrigin("https://Pages.Example.test"));
  EXPECT_TRUE(policy.AllowsHost("pages.example.test"));
  EXPECT_TRUE(policy.AllowOrigin("http://[2001:db8::5]:81/"));
  EXPECT_TRUE(policy.AllowsHost("2001:db8::5"));
  EXPECT_TRUE(policy.AllowsOrigin("http://[2001:db8::5]:81"));
  EXPECT_FALSE(policy.AllowsHost("www.pages.example.test"));
}

Headers With(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Headers headers;
  for (const auto& [name, value] : fields) headers.emplace_back(name, value);
  return headers;
}

TEST(PagePolicyEdges, BridgeRequestsByOriginThenRefererThenFetchSite) {
  const std::string own = "http://localhost/ferrolinksvc/platform";
  const struct {
    const char* name;
    std::string url;
    Headers headers;
    bool admitted;
    bool admittedWithFilePages;
  } cases[] = {
      // Nothing said about a page: a client that holds the secret.
      {"curl", own, {}, true, true},
      // The Origin decides when there is one, whatever else the request says.
      {"own origin", own, With({{"Origin", "http://localhost"}}), true, true},
      {"header name in any case", own, With({{"oRIGIN", "http://localhost"}}), true, true},
      {"foreign origin", own, With({{"ORIGIN", "http://evil.invalid"}}), false, false},
      {"foreign origin, own referer", own,
       With({{"Origin", "http://evil.invalid"}, {"Referer", "http://localhost/Bootstrap.html"}}), false, false},
      {"own origin, foreign referer", own,
       With({{"Origin", "http://localhost"}, {"Referer", "http://evil.invalid/"}}), true, true},
      {"foreign origin, fetch site none", own,
       With({{"Origin", "http://evil.invalid"}, {"Sec-Fetch-Site", "none"}}), false, false},
      {"null origin", own, With({{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}), false, true},
      {"null origin, own referer", own,
       With({{"Origin", "null"}, {"Referer", "http://localhost/Bootstrap.html"}}), false, true},
      {"empty origin", own, With({{"Origin", ""}}), false, false},
      {"two origins", own, With({{"Origin", "http://localhost"}, {"Origin", "http://localhost"}}), false, false},
      {"two origins, one foreign", own,
       With({{"Origin", "http://localhost"}, {"origin", "http://evil.invalid"}}), false, false},
      // Without an Origin, the Referer's origin by the same rule.
      {"own referer", own, With({{"Referer", "http://localhost/Bootstrap.html"}}), true, true},
      {"own referer at its root", own, With({{"Referer", "http://localhost/"}}), true, true},
      {"maker's referer", own, With({{"Referer", "https://www.maker.test/start?x=1#y"}}), true, true},
      {"named referer", own, With({{"Referer", "http://127.0.0.1:5173/app"}}), true, true},
      {"named host, other port", own, With({{"Referer", "http://127.0.0.1:5174/app"}}), false, false},
      {"unnamed loopback port", own, With({{"Referer", "http://localhost:8080/"}}), false, false},
      {"unnamed loopback name", own, With({{"Referer", "http://x.localhost/"}}), false, false},
      {"trailing dot", own, With({{"Referer", "http://localhost./"}}), false, false},
      {"foreign referer", own, With({{"Referer", "http://evil.invalid/"}}), false, false},
      {"own origin in the query", own, With({{"Referer", "http://evil.invalid/?http://localhost/"}}), false, false},
      {"own origin in the fragment", own, With({{"Referer", "http://evil.invalid#http://localhost"}}), false, false},
      {"user information, own host", own, With({{"Referer", "http://evil.invalid@localhost/"}}), false, false},
      {"user information, foreign host", own, With({{"Referer", "http://localhost@evil.invalid/"}}), false, false},
      {"backslash", own, With({{"Referer", "http://evil.invalid\\@localhost/"}}), false, false},
      {"file referer", own, With({{"Referer", "file:///home/user/page.html"}}), false, true},
      {"extension referer", own, With({{"Referer", "chrome-extension://abc/page.html"}}), false, false},
      {"empty referer", own, With({{"Referer", ""}}), false, false},
      {"two referers", own,
       With({{"Referer", "http://localhost/"}, {"Referer", "http://localhost/"}}), false, false},
      // The browser set the Referer of an admitted page: the site a request went through on its
      // way (Sec-Fetch-Site) does not make it another page's.
      {"cross-site, own referer", own,
       With({{"Referer", "http://localhost/Bootstrap.html"}, {"Sec-Fetch-Site", "cross-site"}}), true, true},
      {"same-origin, foreign referer", own,
       With({{"Referer", "http://localhost:8080/"}, {"Sec-Fetch-Site", "same-origin"}}), false, false},
      // Neither: only the user's own request, or a page of the URL's origin when that origin is
      // admitted (the bridge answers on any host, a stranger's page's own among them).
      {"typed address", own, With({{"Sec-Fetch-Site", "none"}}), true, true},
      {"same origin, own", own, With({{"Sec-Fetch-Site", "same-origin"}}), true, true},
      {"same origin, explicit port", "http://localhost:80/ferrolinksvc/platform",
       With({{"Sec-Fetch-Site", "same-origin"}}), true, true},
      {"same origin, named", "http://127.0.0.1:5173/ferrolinksvc/platform",
       With({{"Sec-Fetch-Site", "same-origin"}}), true, true},
      {"same origin, unnamed port", "http://localhost:8080/ferrolinksvc/platform",
       With({{"Sec-Fetch-Site", "same-origin"}}), false, false},
      {"same origin, unnamed server", "http://127.0.0.1:9000/x/ferrolinksvc/system",
       With({{"Sec-Fetch-Site", "same-origin"}}), false, false},
      {"same origin, trailing dot", "http://localhost./ferrolinksvc/platform",
       With({{"Sec-Fetch-Site", "same-origin"}}), false, false},
      {"same site", own, With({{"Sec-Fetch-Site", "same-site"}}), false, false},
      {"cross site", own, With({{"Sec-Fetch-Site", "cross-site"}}), false, false},
      {"unknown value", own, With({{"Sec-Fetch-Site", "NONE"}}), false, false},
      {"empty value", own, With({{"Sec-Fetch-Site", ""}}), false, false},
      {"two fetch sites", own, With({{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}), false, false},
  };
  const PagePolicy policy = NamedPolicy();
  PagePolicy files = NamedPolicy();
  files.AllowFilePages(true);
  for (const auto& c : cases) {
    EXPECT_EQ(policy.AdmitsBridgeRequest(c.url, c.headers), c.admitted) << c.name;
    EXPECT_EQ(files.AdmitsBridgeRequest(c.url, c.headers), c.admittedWithFilePages) << c.name << ", file pages";
  }
}

TEST(PagePolicyEdges, TheSettingIsSplitAtCommasAndBlanks) {
  MakerDomainsSetting setting;
  const std::vector<std::string> defaults = {"zemba.com", "zembacam.com", "zemba-software.com"};
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> domains;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"one.test", {"one.test"}},
      {"one.test,two.test", {"one.test", "two.test"}},
      {"one.test two.test", {"one.test", "two.test"}},
      {"one.test\ttwo.test", {"one.test", "two.test"}},
      {"one.test\ntwo.test", {"one.test", "two.test"}},
      {" ,one.test,, \t\ntwo.test, ", {"one.test", "two.test"}},
      {"one.test;two.test", {"one.test;two.test"}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    setting.Set(c.value);
    EXPECT_EQ(MakerDomains(), c.domains) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
  // The policy takes its domains from the setting, in any letter case; separators never become
  // a domain of their own that every name ending in "." would match.
  setting.Set(",,Maker.TEST,");
  const PagePolicy policy;
  EXPECT_TRUE(policy.AllowsHost("www.maker.test"));
  EXPECT_FALSE(policy.AllowsHost("www.zemba.com"));
  EXPECT_FALSE(policy.AllowsHost("evil.invalid.."));
}

}  // namespace
}  // namespace lumen::net
