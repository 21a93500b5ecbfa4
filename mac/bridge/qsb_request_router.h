#pragma once
// The process's one router: an ordered list of handlers (longest path first), and routing of a
// request to the first handler whose path is a case-insensitive prefix of the text after the
// service path.
#include <memory>
#include <mutex>
#include <vector>

#include "mac/bridge/qsb_request_handler.h"

namespace lumen::mac {

using QSBHandlerPtr = std::shared_ptr<QSBRequestHandling>;

class QSBRequestRouter {
 public:
  // Created on the first call and never destroyed.
  static QSBRequestRouter& sharedRouter();

  // Adds the handler (once: the same object again changes nothing) and re-sorts the list.
  void registerHandler(const QSBHandlerPtr& handler);
  void unregisterHandler(const QSBHandlerPtr& handler);
  void reset();
  // The chosen handler's answer, or nullptr when no handler matches (or the chosen one gives
  // none). The handler runs with the list's lock held; it may register and unregister handlers
  // on this thread. Its InternalFailure passes through.
  QSBResponsePtr processRequest(const URLRequest& request);
  std::vector<QSBHandlerPtr> handlers() const;

 private:
  // Recursive: a handler that routing is running may register further handlers.
  mutable std::recursive_mutex _lock;
  std::vector<QSBHandlerPtr> _handlers;
};

}  // namespace lumen::mac
