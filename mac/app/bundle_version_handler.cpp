#include "mac/app/request_handlers.h"
#include "mac/bridge/internal_failure.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/workspace.h"

namespace lumen::mac {

QSBResponsePtr BundleVersionHandler::processRequest(const URLRequest& request) {
  auto identifier = UrlDecodedSubstringFollowingString(request.url, path());
  if (!identifier) return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing bundle id parameter");
  Dictionary result{{"bundleid", *identifier}};
  if (auto app = FindApplication(*identifier)) {
    // An installed application that states no version cannot be answered.
    if (!app->short_version) throw InternalFailure("CFBundleShortVersionString missing for " + app->path);
    result.Set("version", *app->short_version);
  } else {
    result.Set("version", false);
  }
  return QSBRequestResponse::initWithDictionaryForJSONResponse(result);
}

}  // namespace lumen::mac
