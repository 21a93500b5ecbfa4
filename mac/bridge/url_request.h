#pragma once
// A request as the URL loading system hands it to the protocol: method, absolute URL exactly as
// the page wrote it, headers and body.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumen::mac {

struct URLRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The parts of an absolute URL that the bridge needs; nothing is decoded.
struct URLParts {
  std::string scheme;      // lower-cased
  std::string authority;   // user info, host and port as written
  std::string path;
  std::optional<std::string> query;     // after "?", without the fragment
  std::optional<std::string> fragment;  // after "#"
};
URLParts ParseURL(const std::string& url);

}  // namespace lumen::mac
