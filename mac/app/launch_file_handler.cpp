/*
 * Opens the file named after this handler's route, decoded once, and reports status 0 when it
 * opened or 500 when it did not.
 */
#include "mac/app/request_handlers.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/workspace.h"

namespace lumen::mac {

QSBResponsePtr LaunchFileHandler::processRequest(const URLRequest& request) {
  RequireGetMethod(request);
  auto file = UrlDecodedSubstringFollowingString(request.url, path());
  if (!file) return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing file path");
  bool opened = WorkspaceOpenFile(*file);
  return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", opened ? 0 : 500}});
}

}  // namespace lumen::mac
