#pragma once
// The ordered list of bridge routes: a URL goes to the first route whose pattern matches it in
// full. Each handler is a class with two static operations and no instances:
//   static const RoutePattern& Pattern();   // compiled once per process (function-local static)
//   static RequestResponse Process(const uri_request_t&, const MatchResults&);
#include <string>
#include <vector>

#include "win/bridge/request_response.h"

namespace lumen::win {

using RouteHandler = RequestResponse (*)(const uri_request_t&, const MatchResults&);

struct Route {
  const RoutePattern* pattern = nullptr;
  RouteHandler process = nullptr;

  template <typename Handler>
  static Route Of() {
    return Route{&Handler::Pattern(), &Handler::Process};
  }
};

class RouteTable {
 public:
  // The given routes, tried in the given order (the program's list: BridgeRoutes() in win/host).
  explicit RouteTable(std::vector<Route> routes);

  // The first fully matching route's answer, or the default response (404, no body).
  RequestResponse Dispatch(const uri_request_t& url) const;
  // Whether some route would answer this URL; runs no handler.
  bool Matches(const uri_request_t& url) const;
  // The route that would answer this URL (the first that matches in full), or none.
  const Route* Find(const uri_request_t& url) const;
  // Whether the URL is longer than any the platform hands over and some route would match it
  // otherwise: the bridge answers such a URL with an error rather than let it go to the network.
  bool TooLong(const uri_request_t& url) const;

 private:
  std::vector<Route> routes_;
};

// The text of a named capture; a name the pattern does not define reads as empty.
std::wstring Capture(const MatchResults& what, const char* name);

// Compiles a route pattern once; a pattern that does not compile matches nothing, so dispatch
// passes over it.
RoutePattern CompileRoutePattern(const wchar_t* pattern);

}  // namespace lumen::win
