#include "win/bridge/route_table.h"

#include <utility>

namespace lumen::win {

RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {}

RequestResponse RouteTable::Dispatch(const uri_request_t& url) const {
  for (const Route& route : routes_) {
    if (route.pattern == nullptr || route.process == nullptr) continue;
    MatchResults what;
    if (route.pattern->FullMatch(url, &what)) return route.process(url, what);
  }
  return RequestResponse{};
}

bool RouteTable::Matches(const uri_request_t& url) const { return Find(url) != nullptr; }

const Route* RouteTable::Find(const uri_request_t& url) const {
  for (const Route& route : routes_) {
    if (route.pattern == nullptr || route.process == nullptr) continue;
    if (route.pattern->FullMatch(url)) return &route;
  }
  return nullptr;
}

bool RouteTable::TooLong(const uri_request_t& url) const {
  if (url.size() <= kMaxRouteUrlLength) return false;
  for (const Route& route : routes_) {
    if (route.pattern == nullptr || route.process == nullptr) continue;
    if (route.pattern->FullMatchAnyLength(url)) return true;
  }
  return false;
}

std::wstring Capture(const MatchResults& what, const char* name) { return what.Named(name); }

RoutePattern CompileRoutePattern(const wchar_t* pattern) { return RoutePattern(pattern); }

}  // namespace lumen::win
