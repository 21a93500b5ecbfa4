/*
 * Keeps the handler list sorted by compareToHandler at each registration and guards it with one
 * recursive mutex that registration, removal, routing and snapshots all share. Routing cuts the
 * URL after the first occurrence of the service path, query included, and scans the list in order.
 */
#include "mac/bridge/qsb_request_router.h"

#include <algorithm>
#include <cctype>

#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/debug_logging.h"
#include "mac/bridge/internal_failure.h"

namespace lumen::mac {
namespace {

// Callers must make sure `tail` is at least as long as `path`, because only the first path.size()
// characters are compared.
bool PrefixEqualsIgnoringCase(const std::string& tail, const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(path[i])))
      return false;
  return true;
}

}  // namespace

QSBRequestRouter& QSBRequestRouter::sharedRouter() {
  // Allocated once and never freed, so it stays usable during static destruction; C++ initializes
  // a function-local static once even when first calls race.
  static QSBRequestRouter* router = new QSBRequestRouter();
  return *router;
}

void QSBRequestRouter::registerHandler(const QSBHandlerPtr& handler) {
  Require(handler != nullptr, "handler != nil");
  std::lock_guard<std::recursive_mutex> lock(_lock);
  // Duplicates are detected by pointer identity, not by path, so two objects with the same path
  // both stay registered.
  if (std::find(_handlers.begin(), _handlers.end(), handler) != _handlers.end()) return;
  _handlers.push_back(handler);
  // The stable sort keeps handlers that compare equal (identical paths) in registration order, so
  // the earlier one is matched first.
  std::stable_sort(_handlers.begin(), _handlers.end(), [](const QSBHandlerPtr& a, const QSBHandlerPtr& b) {
    return a->compareToHandler(*b) < 0;
  });
}

void QSBRequestRouter::unregisterHandler(const QSBHandlerPtr& handler) {
  Require(handler != nullptr, "handler != nil");
  std::lock_guard<std::recursive_mutex> lock(_lock);
  auto it = std::find(_handlers.begin(), _handlers.end(), handler);
  if (it == _handlers.end()) {
    if (IsMLogEnabled()) {
      auto* base = dynamic_cast<const QSBRequestHandlerBase*>(handler.get());
      MLog("Removing a handler that is not registered: " + (base ? base->description() : handler->path()));
    }
    return;
  }
  _handlers.erase(it);
}

void QSBRequestRouter::reset() {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  _handlers.clear();
}

QSBResponsePtr QSBRequestRouter::processRequest(const URLRequest& request) {
  const std::string& url = request.url;
  std::size_t at = url.find(CameraURLProtocol::servicePath());
  if (at == std::string::npos) return nullptr;
  std::string tail = url.substr(at + CameraURLProtocol::servicePath().size());

  std::lock_guard<std::recursive_mutex> lock(_lock);
  for (std::size_t i = 0; i < _handlers.size(); ++i) {
    const std::string& path = _handlers[i]->path();
    // An empty handler path is a prefix of every tail, and because it is shortest it sorts last,
    // catching whatever nothing else matched.
    if (path.size() > tail.size() || !PrefixEqualsIgnoringCase(tail, path)) continue;
    // Held here so that the handler stays alive even if it removes itself during its call.
    QSBHandlerPtr chosen = _handlers[i];
    return chosen->processRequest(request);
  }
  return nullptr;
}

std::vector<QSBHandlerPtr> QSBRequestRouter::handlers() const {
  std::lock_guard<std::recursive_mutex> lock(_lock);
  return _handlers;
}

}  // namespace lumen::mac
