// How the windows' filters read wrapped addresses and local files: the local path a file: address
// loads, by the engine's rules for hosts, separators and dot segments, escaped or not; and what
// stands in for view-source: and blob: addresses.
#include "common/net/page_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace lumen::net {
namespace {

TEST(FileAddressPath, ReadsThePathTheEngineLoadsAndRefusesAHost) {
  const struct {
    const char* url;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///opt/cam/bootstrap/Bootstrap.html", "/opt/cam/bootstrap/Bootstrap.html"},
      {"FILE:///opt/cam/Bootstrap.html?x=1#top", "/opt/cam/Bootstrap.html"},
      {"file:/opt/cam/a.html", "/opt/cam/a.html"},          // one slash, or none: no host
      {"file:opt/cam/a.html", "/opt/cam/a.html"},
      {"file:////opt//cam/a.html", "/opt/cam/a.html"},      // empty segments
      {"file://localhost/opt/a.html", "/opt/a.html"},       // "localhost" is no host
      {"file://LocalHost/opt/a.html", "/opt/a.html"},
      {"file://localhos%74/opt/a.html", "/opt/a.html"},     // as the engine decodes a host
      {"file://localhost./opt/a.html", std::nullopt},       // ... and any other name is one
      {"file://www.zemba.com/etc/hostname", std::nullopt},
      {"file://127.0.0.1/etc/hostname", std::nullopt},
      {"file://C:/etc/hostname", std::nullopt},
      {"file:\\\\evil\\etc\\hostname", std::nullopt},       // "\" separates as "/" does
      {"file:///opt\\cam\\a.html", "/opt/cam/a.html"},
      {"file:///opt/cam/bootstrap/../../../etc/hostname", "/etc/hostname"},
      {"file:///opt/cam/bootstrap/%2e%2e/%2E./.%2e/etc", "/etc"},  // escaped dots are dots
      {"file:///opt/./cam/%2e/a.html", "/opt/cam/a.html"},
      {"file:///../../../etc/hostname", "/etc/hostname"},   // nothing above the root
      {"file:///opt/cam/%2e%2e%2fetc/hostname", std::nullopt},   // an escaped separator
      {"file:///opt/cam/%5C..%5Cetc", std::nullopt},
      {"file:///opt/cam/a.html%00.png", std::nullopt},
      {"file:///opt/a%20b/%C3%A9t%C3%A9.html", "/opt/a b/\xC3\xA9t\xC3\xA9.html"},  // text outside ASCII
      {"file:///opt/%252e%252e/a", "/opt/%2e%2e/a"},       // escaped once only: a name, not a dot
      {"file:///opt/cam/...", "/opt/cam/..."},
      {" \tfile:///opt/c\nam/a.html ", "/opt/cam/a.html"},  // the engine drops tabs and line breaks
      {"http://www.zemba.com/opt/a.html", std::nullopt},
      {"filex:///opt/a.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAddressPath(c.url), c.path) << c.url;
}

TEST(AddressToJudge, UnwrapsViewSourceAndJudgesABlobByItsOrigin) {
  using Kind = JudgedAddress::Kind;
  const struct {
    const char* url;
    Kind kind;
    const char* address;
  } cases[] = {
      {"http://evil.test/", Kind::kAddress, "http://evil.test/"},
      {"view-source:http://evil.test/", Kind::kAddress, "http://evil.test/"},
      {"View-Source:view-source: view-source:file:///etc/hostname", Kind::kAddress, "file:///etc/hostname"},
      {"view-\tsource:http://evil.test/", Kind::kAddress, "http://evil.test/"},
      {"blob:http://www.zemba.com/1f0e", Kind::kAddress, "http://www.zemba.com/1f0e"},
      {"BLOB:HTTPS://evil.test/1f0e", Kind::kAddress, "HTTPS://evil.test/1f0e"},
      {"view-source:blob:http://evil.test/1f0e", Kind::kAddress, "http://evil.test/1f0e"},
      {"blob:file:///1f0e", Kind::kLocalOrigin, "file:///1f0e"},
      {"blob:file://evil.test/1f0e", Kind::kRefused, "file://evil.test/1f0e"},
      {"blob:null/1f0e", Kind::kLocalOrigin, "null/1f0e"},  // as the engine names a local file's
      {"blob:nullx/1f0e", Kind::kRefused, "nullx/1f0e"},
      {"blob:null@evil.test/1f0e", Kind::kRefused, "null@evil.test/1f0e"},
      {"blob:blob:http://www.zemba.com/1f0e", Kind::kRefused, "blob:http://www.zemba.com/1f0e"},
      {"blob:view-source:http://www.zemba.com/", Kind::kRefused, "view-source:http://www.zemba.com/"},
      {"blob:data:text/html,x", Kind::kRefused, "data:text/html,x"},
      {"blob:", Kind::kRefused, ""},
  };
  for (const auto& c : cases) {
    const JudgedAddress judged = AddressToJudge(c.url);
    EXPECT_EQ(judged.kind, c.kind) << c.url;
    EXPECT_EQ(judged.address, c.address) << c.url;
  }
}

}  // namespace
}  // namespace lumen::net
