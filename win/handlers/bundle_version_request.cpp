#include "win/handlers/bundle_version_request.h"

#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"

namespace lumen::win {

const RoutePattern& BundleVersionRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/bundle/version/.*$");
  return pattern;
}

RequestResponse BundleVersionRequest::Process(const uri_request_t&, const MatchResults&) {
  return ErrorResponse(501, L"not implemented");
}

}  // namespace lumen::win
