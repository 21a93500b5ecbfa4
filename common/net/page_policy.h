#pragma once
// Which pages may use the bridge when it is served through the loopback proxy. The proxy's
// secret authenticates the browser, not the pages it loads: so the proxy fetches only from the
// maker's domains, loopback and hosts named on the command line, and the bridge answers only
// requests whose provenance it can tell and that come from a page it admits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/bridge.h"

namespace lumen::net {

// The maker's domains, unless LUMEN_MAKER_DOMAINS names others (comma- or blank-separated). A
// host is the maker's when its name ends in "." followed by one of them, in any letter case.
std::vector<std::string> MakerDomains();

// The origin that the proxy answers for itself, bootstrap page and all: no page of it can come
// from anywhere else, so it is the program's own.
inline constexpr std::string_view kOwnOrigin = "http://localhost";

// A web origin: scheme (http or https), host, port, in lower case with the scheme's own port
// made explicit. Two origins a browser tells apart differ here.
struct WebOrigin {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets
  unsigned port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// An origin as a browser serializes it ("scheme://host[:port]", nothing more; any letter case,
// the scheme's own port written or not). Anything else, "null" and other schemes included, is
// none.
std::optional<WebOrigin> ParseWebOrigin(std::string_view text);
// The origin of an absolute http or https URL; none for other schemes, for user information
// (no browser sends it) and for an address without a host.
std::optional<WebOrigin> OriginOfUrl(std::string_view url);

class PagePolicy {
 public:
  // The maker's domains from the setting, loopback, and nothing else.
  PagePolicy();
  PagePolicy(std::vector<std::string> makerDomains, std::vector<std::string> extraHosts);

  // A host named on the command line (`--allow-host`), fetched from exactly, in any letter
  // case. Its pages do not use the bridge unless their origin is named as well.
  void AllowHost(std::string host);
  // An origin named on the command line (`--allow-origin`): its pages use the bridge, and the
  // proxy fetches from its host. False (nothing changes) when `origin` is no web origin; one
  // trailing "/" is forgiven.
  bool AllowOrigin(std::string_view origin);
  // `--allow-file-pages`: requests with `Origin: null` (a local file, but also any sandboxed
  // frame) use the bridge.
  void AllowFilePages(bool allow) { filePages_ = allow; }

  // `host` as a URL or CONNECT authority names it (IPv6 literals without brackets): whether the
  // proxy fetches from it.
  bool AllowsHost(std::string_view host) const;
  // The value of a request's Origin header: the program's own origin, the maker's hosts (http
  // or https, any port) and origins named on the command line; "null" only when file pages are
  // allowed; nothing else.
  bool AllowsOrigin(std::string_view origin) const;
  // Whether a request for the bridge at `url` (absolute) came from a page that may use it,
  // judged from its Origin, else its Referer, else its Sec-Fetch-Site: a request that says
  // nothing of where it came from (curl, a script) is the secret holder's own. A header given
  // twice tells nothing certain and is refused.
  bool AdmitsBridgeRequest(std::string_view url, const Headers& headers) const;

 private:
  bool Admits(const WebOrigin& origin) const;
  bool AllowsReferer(std::string_view referer) const;

  std::vector<std::string> makerDomains_;  // lower case
  std::vector<std::string> extraHosts_;    // lower case
  std::vector<WebOrigin> namedOrigins_;
  bool filePages_ = false;
};

}  // namespace lumen::net
