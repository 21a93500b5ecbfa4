#include "mac/app/request_handlers.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/workspace.h"

namespace lumen::mac {

QSBResponsePtr ShowURLHandler::processRequest(const URLRequest& request) {
  auto parameter = UrlDecodedSubstringFollowingString(request.url, path());
  if (!parameter) return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing URL parameter");
  std::string url = parameter->substr(0, parameter->find(' '));
  bool opened = WorkspaceOpenURL(url);
  return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"status", opened ? 0 : 500}});
}

}  // namespace lumen::mac
