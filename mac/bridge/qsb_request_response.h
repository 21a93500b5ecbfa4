#pragma once
// A handler's answer: a content type and bytes, fixed when it is made.
#include <memory>
#include <optional>
#include <string>

#include "mac/sys/value.h"

namespace lumen::mac {

class QSBRequestResponse {
 public:
  // The bytes as given (a file's bytes, for example). A missing content type is an internal
  // failure.
  static std::shared_ptr<const QSBRequestResponse> initWithContentTypeData(
      const std::optional<std::string>& contentType, std::string data);
  // "text/plain" and the dictionary's JSON text. A missing dictionary is an internal failure.
  static std::shared_ptr<const QSBRequestResponse> initWithDictionaryForJSONResponse(
      const std::optional<Dictionary>& responseDictionary);
  // "text/plain" and the error body with the code. The message goes nowhere: neither the body
  // nor a log carries it.
  static std::shared_ptr<const QSBRequestResponse> initWithErrorCodeMessageString(
      int code, const std::string& message);

  const std::string& contentType() const { return _contentType; }
  const std::string& data() const { return _data; }

 private:
  QSBRequestResponse(std::string contentType, std::string data)
      : _contentType(std::move(contentType)), _data(std::move(data)) {}
  const std::string _contentType;
  const std::string _data;
};

using QSBResponsePtr = std::shared_ptr<const QSBRequestResponse>;

}  // namespace lumen::mac
