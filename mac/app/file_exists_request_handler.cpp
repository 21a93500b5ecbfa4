/*
 * Reports whether a file exists at the path that follows this handler's route in the URL,
 * answering with the decoded path and a flag as JSON. The GET check here also guards the launch
 * handler.
 */
#include "mac/app/request_handlers.h"
#include "mac/bridge/internal_failure.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/file_manager.h"

namespace lumen::mac {

void RequireGetMethod(const URLRequest& request) {
  const std::string& m = request.method;
  // OR-ing each byte with 0x20 folds ASCII capitals, so "GET" and "Get" pass. Any length other
  // than three fails.
  bool get = m.size() == 3 && (m[0] | 0x20) == 'g' && (m[1] | 0x20) == 'e' && (m[2] | 0x20) == 't';
  if (!get) throw InternalFailure("Method is not GET");
}

QSBResponsePtr FileExistsRequestHandler::processRequest(const URLRequest& request) {
  RequireGetMethod(request);
  auto parameter = UrlDecodedSubstringFollowingString(request.url, path());
  if (!parameter) return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing path parameter");
  // Pages escape the path once more before it is put in the URL: decoded twice.
  auto file = ReplacingPercentEscapes(*parameter);
  // Unlike a missing parameter, which gets a 400 reply, an undecodable path is thrown as an
  // internal failure.
  if (!file) throw InternalFailure("path does not decode");
  bool exists = FileExistsAtPath(*file);
  return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"path", *file}, {"exists", exists}});
}

}  // namespace lumen::mac
