// Which hosts and origins the page policy lets through, at the edge of each rule: loopback
// ranges and names, the maker's domains, hosts allowed by name, origins with ports and brackets,
// and how the setting that names the maker's domains is split.
#include "common/net/page_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

TEST(PagePolicyEdges, OriginsByTheirHostWithOrWithoutPortAndBrackets) {
  const PagePolicy policy({"maker.test"}, {"dev.example"});
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      // No web origin at all: a local file, an absent header, another scheme.
      {"null", true},
      {"", true},
      {"file://", true},
      {"httpx://evil.invalid", true},
      // Web origins, by host; the port is no part of it.
      {"http://127.0.0.1:8000", true},
      {"http://127.255.255.255", true},
      {"http://128.0.0.1:8000", false},
      {"https://www.maker.test:443", true},
      {"https://www.maker.test:", true},
      {"HTTPS://WWW.MAKER.TEST", true},
      {"HTTP://EVIL.INVALID", false},  // a web origin in any letter case
      {"https://maker.test:443", false},
      {"https://www.maker.test.evil.invalid:443", false},
      {"http://dev.example:3000", true},
      {"http://www.dev.example:3000", false},
      {"http://localhost:1", true},
      {"http://localhost.evil:1", false},
      // Bracketed addresses: the port after the bracket is not taken for part of the address.
      {"http://[::1]:9", true},
      {"http://[::1]", true},
      {"http://[::3]:9", false},
      {"http://[::1", false},
      // Only what comes before a path is the host.
      {"https://www.maker.test/x", true},
      {"http://evil.invalid/.maker.test", false},
      {"http://evil.invalid/x.localhost", false},
      // A web origin without a host.
      {"http://", false},
      {"https://:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.AllowsOrigin(c.origin), c.allowed) << "\"" << c.origin << "\"";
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
