#pragma once
// How the engine reads the addresses the windows' filters judge, where a plain host test would
// be misled: addresses that wrap another (view-source:, blob:) and local files (file:). Both
// windows use these rules; each keeps its own list of what it allows.
#include <optional>
#include <string>
#include <string_view>

namespace lumen::net {

// The address as the engine reads it: tabs and line breaks dropped anywhere, blanks and controls
// at its ends taken off.
std::string EngineForm(std::string_view url);

// The scheme in lower case, read as the engine reads it (tabs and line breaks dropped anywhere,
// blanks and controls at the ends ignored); empty when the address has none.
std::string SchemeOfAddress(std::string_view url);

// What stands in for an address when a filter judges it.
struct JudgedAddress {
  enum class Kind {
    kAddress,     // judge `address` by the filter's own rules
    // Memory made by a document without a web origin ("null", or a file origin without a host):
    // a local file's, or a frame that a page of the window made itself (data:, sandboxed). Only
    // documents the window's filter let in can have made it, and they use the bridge as "null"
    // anyway; the engine gives the bootstrap page's own blobs this origin.
    kLocalOrigin,
    kRefused,     // any other origin (a blob inside a blob, a file origin naming a host, data:)
  };
  Kind kind = Kind::kAddress;
  std::string address;
};

// view-source:X shows X, so X is judged, however deep the nesting; blob:X is memory owned by
// the origin of X, so a blob is judged by that origin: X itself for http and https, "null" and
// a file origin without a host as local, and nothing else. Any other address is judged as it is.
JudgedAddress AddressToJudge(std::string_view url);

// The local path that a file: address loads, read as the engine reads it: the host must be
// empty or "localhost" (any other host is refused: the engine would load the same local path
// under a name that looks like a site), "." and ".." segments (also escaped, "%2e") are resolved
// within the address, "\" separates as "/" does, escapes are decoded after that, and query and
// fragment are dropped. Nothing when it is no file: address, names a host, or decodes to a
// separator or NUL inside a name.
std::optional<std::string> FileAddressPath(std::string_view url);

}  // namespace lumen::net
