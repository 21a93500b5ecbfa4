#include "mac/app/request_handlers.h"
#include "mac/bridge/internal_failure.h"
#include "mac/sys/system_info.h"

namespace lumen::mac {

QSBResponsePtr SystemLocaleHandler::processRequest(const URLRequest& request) {
  RequireGetMethod(request);
  auto code = CurrentLocaleCountryCode();
  if (!code || code->empty()) return QSBRequestResponse::initWithErrorCodeMessageString(500, "Could not get locale");
  if (code->size() == 2) return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"geo_iso2", *code}});
  if (code->size() == 3) return QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"geo_iso3", *code}});
  throw InternalFailure("Country code has invalid length " + std::to_string(code->size()));
}

}  // namespace lumen::mac
