#include "mac/app/startup_handlers.h"

#include <memory>

#include "mac/app/request_handlers.h"
#include "mac/bridge/qsb_request_router.h"

namespace lumen::mac {

void RegisterStartupHandlers() {
  QSBRequestRouter& router = QSBRequestRouter::sharedRouter();
  router.reset();
  router.registerHandler(std::make_shared<FileExistsRequestHandler>());
  router.registerHandler(std::make_shared<PlatformHandler>());
  router.registerHandler(std::make_shared<BundleVersionHandler>());
  router.registerHandler(std::make_shared<SystemHandler>());
  // The camera and download handlers join here as they are built.
  router.registerHandler(std::make_shared<ShowURLHandler>());
  router.registerHandler(std::make_shared<CreateShortcutHandler>());
  router.registerHandler(std::make_shared<LaunchFileHandler>());
  router.registerHandler(std::make_shared<SystemLocaleHandler>());
}

}  // namespace lumen::mac
