// The loopback proxy's request parsing on arbitrary client bytes. The proxy's session is an Asio
// coroutine, which clang 14 cannot compile here (the code generator fails with "Cannot represent
// a difference across sections", with and without coverage and debug information), so this
// target takes what the session does to a connection's bytes outside the coroutine: Beast's
// request parser with the session's settings, one request after another from the same buffer,
// then the proxy's own checks on each request (credentials, absolute URL or CONNECT authority,
// the page's origin, the hop-by-hop headers). What parses must be consistent: a target the proxy
// accepts points at a host and an origin-form path, and reads the same when written back.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/forwarder.h"
#include "common/net/page_policy.h"
#include "common/net/proxy_auth.h"

namespace http = boost::beast::http;
namespace net = lumen::net;

namespace {

constexpr std::string_view kSecret = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";

std::string ToStd(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

void CheckTarget(const net::HttpTarget& target, bool connect) {
  if (target.host.empty() || target.port.empty()) std::abort();
  for (char c : target.port)
    if (c < '0' || c > '9') std::abort();
  if (connect) return;
  if (target.path.empty() || target.path.front() != '/') std::abort();
  if (target.path.find('#') != std::string::npos) std::abort();
  // Written back as the proxy writes its request to the origin, the URL names the same place.
  auto again = net::ParseHttpUrl("http://" + target.authority + target.path);
  if (!again || again->host != target.host || again->port != target.port ||
      again->path != target.path)
    std::abort();
}

void Examine(const http::request<http::string_body>& request, const net::PagePolicy& pages) {
  if (auto credentials = request.find(http::field::proxy_authorization); credentials != request.end())
    (void)net::ProxyAuthorizationMatches(ToStd(credentials->value()), kSecret);
  const std::string target = ToStd(request.target());
  if (request.method() == http::verb::connect) {
    if (auto authority = net::ParseAuthority(target)) {
      CheckTarget(*authority, true);
      (void)pages.AllowsHost(authority->host);
    }
    return;
  }
  if (auto url = net::ParseHttpUrl(target)) {
    CheckTarget(*url, false);
    (void)pages.AllowsHost(url->host);
  }
  if (auto origin = request.find(http::field::origin); origin != request.end())
    (void)pages.AllowsOrigin(ToStd(origin->value()));
  std::vector<std::string> tokens;
  for (const auto& field : request) {
    const std::string name = ToStd(field.name_string());
    if (net::EqualsNoCase(name, "Connection")) net::AppendConnectionTokens(ToStd(field.value()), tokens);
    (void)net::IsHopByHop(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The authenticator, the way the session meets it: any text, decoded and compared.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto decoded = net::Base64Decode(bytes)) {
    auto again = net::Base64Decode(net::Base64Encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }

  static const net::PagePolicy pages({"example.test"}, {"allowed.test"});
  std::size_t at = 0;
  // Requests follow one another on a kept-alive connection, as the session reads them.
  while (at < size) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(2048);  // the session's limits, made small
    parser.body_limit(4096);
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(data + at, size - at), ec);
    if (ec && ec != http::error::need_more) return 0;
    if (!parser.is_done()) {
      // The connection ends here: a message without a length ends with it.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    if (used == 0 && !parser.is_done()) return 0;
    Examine(parser.get(), pages);
    if (used == 0) return 0;
    at += used;
    if (!parser.get().keep_alive()) return 0;
  }
  return 0;
}
