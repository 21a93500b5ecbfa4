// The loopback proxy's request parsing on arbitrary client bytes. The proxy's session is an Asio
// coroutine, which clang 14 cannot compile here (the code generator fails with "Cannot represent
// a difference across sections", with and without coverage and debug information), so this
// target takes what the session does to a connection's bytes outside the coroutine: Beast's
// request parser with the session's settings, one request after another from the same buffer
// (the head shown to the parser never past its cap, the framing of the body judged before a
// byte of it is read, the body's share of the allowance for bodies in flight taken from its
// length or chunk by chunk), then the proxy's own checks on each request (credentials, absolute
// URL or CONNECT authority, the page's origin, the hop-by-hop headers). What parses must be
// consistent: a body the proxy reads is framed as the parser reads it and never outgrows its
// share, and a target the proxy accepts points at a host and an origin-form path, and reads the
// same when written back.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/body_budget.h"
#include "common/net/forwarder.h"
#include "common/net/page_policy.h"
#include "common/net/proxy_auth.h"

namespace http = boost::beast::http;
namespace net = lumen::net;

namespace {

constexpr std::string_view kSecret = "fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";
// The session's limits, made small; the allowance is below the cap of one body, so that either
// can refuse.
constexpr std::size_t kMaxHeader = 2048;
constexpr std::uint64_t kMaxBody = 4096;
constexpr std::uint64_t kBodiesInFlight = 3000;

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
  net::Headers headers;
  std::vector<std::string> tokens;
  for (const auto& field : request) {
    const std::string name = ToStd(field.name_string());
    headers.emplace_back(name, ToStd(field.value()));
    if (net::EqualsNoCase(name, "Connection")) net::AppendConnectionTokens(ToStd(field.value()), tokens);
    (void)net::IsHopByHop(name);
  }
  (void)pages.AdmitsBridgeRequest(target, headers);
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
  net::BodyBudget bodies(kBodiesInFlight);
  std::size_t at = 0;
  // Requests follow one another on a kept-alive connection, as the session reads them.
  while (at < size) {
    net::BodyBudget::Lease lease = bodies.Open();
    auto takeChunk = [&lease](std::uint64_t chunk, boost::beast::string_view,
                              boost::system::error_code& refused) {
      if (!lease.Grow(chunk)) refused = http::error::body_limit;
    };
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeader);
    parser.body_limit(kMaxBody);
    parser.on_chunk_header(takeChunk);
    boost::system::error_code ec;
    // The head: a malformed one, one past its cap or one the connection ends inside closes it.
    std::size_t used = parser.put(boost::asio::buffer(data + at, std::min(size - at, kMaxHeader)), ec);
    if (ec || !parser.is_header_done()) return 0;
    at += used;
    const auto& head = parser.get();
    std::vector<std::string_view> codings;
    for (const auto& field : head) {
      if (field.name() == http::field::transfer_encoding) codings.emplace_back(field.value().data(), field.value().size());
    }
    const net::RequestFraming framing = net::ClassifyRequestFraming(
        codings, head.find(http::field::content_length) != head.end(), head.version() < 11);
    if (framing == net::RequestFraming::kUnknownCoding || framing == net::RequestFraming::kAmbiguous)
      return 0;  // 501 or 400, then the close
    // What the proxy reads, the parser reads the same way: never a coding it would take for no body.
    if ((framing == net::RequestFraming::kChunked) != parser.chunked()) std::abort();
    if (!parser.is_done()) {
      if (auto length = parser.content_length(); length && !lease.Grow(*length)) return 0;  // 413
      parser.eager(true);
      used = parser.put(boost::asio::buffer(data + at, size - at), ec);
      // A refused body (413, 400) or one the connection ends inside closes it.
      if (ec || !parser.is_done()) return 0;
      at += used;
    }
    if (parser.get().body().size() > lease.held()) std::abort();
    Examine(parser.get(), pages);
    lease.Reset();
    if (bodies.inUse() != 0) std::abort();
    if (!parser.get().keep_alive()) return 0;
  }
  return 0;
}
