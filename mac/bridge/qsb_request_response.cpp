/*
 * Builds the immutable responses that handlers return. The two factories that take optionals fail
 * through Require when their input is absent, and both JSON and error bodies are labelled
 * "text/plain".
 */
#include "mac/bridge/qsb_request_response.h"

#include "mac/bridge/internal_failure.h"
#include "mac/bridge/json_text.h"

namespace lumen::mac {

QSBResponsePtr QSBRequestResponse::initWithContentTypeData(const std::optional<std::string>& contentType,
                                                           std::string data) {
  Require(contentType.has_value(), "contentType != nil");
  return QSBResponsePtr(new QSBRequestResponse(*contentType, std::move(data)));
}

QSBResponsePtr QSBRequestResponse::initWithDictionaryForJSONResponse(
    const std::optional<Dictionary>& responseDictionary) {
  Require(responseDictionary.has_value(), "responseDictionary != nil");
  // The dictionary is serialized once here, and the response keeps only the resulting text.
  return QSBResponsePtr(new QSBRequestResponse("text/plain", JsonStringValue(*responseDictionary)));
}

QSBResponsePtr QSBRequestResponse::initWithErrorCodeMessageString(int code, const std::string&) {
  // For code 404 the body is "{ 'error_response' : 404 }".
  return QSBResponsePtr(
      new QSBRequestResponse("text/plain", "{ 'error_response' : " + std::to_string(code) + " }"));
}

}  // namespace lumen::mac
