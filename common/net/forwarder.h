#pragma once
// What forwarding a request the bridge declined needs to know about URLs and headers: where it
// goes, which headers stop at this hop, and where a request's body ends. The loopback proxy
// streams the answer itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumen::net {

// Where an http URL or a CONNECT authority points.
struct HttpTarget {
  std::string host;       // IPv6 literals without their brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // host[:port] as the Host header carries it
  std::string path;       // origin-form: path and query, "/" when empty, never a fragment
};

// Absolute "http://" URLs only (https travels through CONNECT and is never looked into).
std::optional<HttpTarget> ParseHttpUrl(std::string_view url);
// "host:port" of a CONNECT request; the port is required.
std::optional<HttpTarget> ParseAuthority(std::string_view authority);

// ASCII case-insensitive comparison, as header names compare.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Connection-level headers that a proxy must not pass on (RFC 9110 7.6.1), case-insensitive.
bool IsHopByHop(std::string_view name);

// Adds the comma-separated header names of a Connection header's value to `tokens`.
void AppendConnectionTokens(const std::string& value, std::vector<std::string>& tokens);

// Where a request's body ends, judged from the values of all its Transfer-Encoding fields (in
// order; several fields make one list) and whether it has a Content-Length. The parser reads a
// list that ends in "chunked" as chunked and any other as no body at all, which would let the
// body pass for the next request on the connection; so the one coding read here is "chunked"
// alone (any letter case, spaces around it).
enum class RequestFraming {
  kLength,         // no Transfer-Encoding: the Content-Length, or no body
  kChunked,        // "chunked" alone
  kUnknownCoding,  // any other list, an empty one too: 501 and close (RFC 9112 6.1)
  kAmbiguous,      // with a Content-Length as well, or from HTTP/1.0: 400 and close (RFC 9112 6.1, 6.3)
};
RequestFraming ClassifyRequestFraming(const std::vector<std::string_view>& transferEncodings,
                                      bool hasContentLength, bool http10);

}  // namespace lumen::net
