#pragma once
// The handler protocol and the base every Mac handler derives from.
#include <memory>
#include <string>

#include "mac/bridge/qsb_request_response.h"
#include "mac/bridge/url_request.h"

namespace lumen::mac {

class QSBRequestHandling {
 public:
  virtual ~QSBRequestHandling() = default;
  // -1 when this handler comes first in the router's list, +1 when `other` does, 0 otherwise.
  virtual int compareToHandler(const QSBRequestHandling& other) const = 0;
  virtual const std::string& path() const = 0;
  // The answer, or nullptr for none. May raise InternalFailure.
  virtual QSBResponsePtr processRequest(const URLRequest& request) = 0;
};

class QSBRequestHandlerBase : public QSBRequestHandling {
 public:
  explicit QSBRequestHandlerBase(std::string path) : _path(std::move(path)) {}
  int compareToHandler(const QSBRequestHandling& other) const override;
  const std::string& path() const override { return _path; }
  QSBResponsePtr processRequest(const URLRequest&) override { return nullptr; }
  // "<Class: address> path: <path>".
  std::string debugDescription() const;
  virtual std::string description() const;

 private:
  const std::string _path;
};

}  // namespace lumen::mac
