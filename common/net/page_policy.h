#pragma once
// Which pages may use the bridge when it is served through the loopback proxy. The proxy's
// secret authenticates the browser, not the pages it loads: so the proxy fetches only from the
// maker's domains, loopback and hosts named on the command line, and the bridge refuses a
// request that a web page of any other origin sent.
#include <string>
#include <string_view>
#include <vector>

namespace lumen::net {

// The maker's domains, unless LUMEN_MAKER_DOMAINS names others (comma- or blank-separated). A
// host is the maker's when its name ends in "." followed by one of them, in any letter case.
std::vector<std::string> MakerDomains();

class PagePolicy {
 public:
  // The maker's domains from the setting, loopback, and nothing else.
  PagePolicy();
  PagePolicy(std::vector<std::string> makerDomains, std::vector<std::string> extraHosts);

  // A host named on the command line (`--allow-host`), allowed exactly, in any letter case.
  void AllowHost(std::string host);

  // `host` as a URL or CONNECT authority names it (IPv6 literals without brackets).
  bool AllowsHost(std::string_view host) const;
  // The value of a request's Origin header: absent, "null" (a local file) and origins that are
  // no web origin (not http or https) are allowed; a web origin only when its host is.
  bool AllowsOrigin(std::string_view origin) const;

 private:
  std::vector<std::string> makerDomains_;  // lower case
  std::vector<std::string> extraHosts_;    // lower case
};

}  // namespace lumen::net
