#include "mac/app/startup_handlers.h"

#include <memory>

#include "mac/app/device_handlers.h"
#include "mac/app/download_handlers.h"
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
  router.registerHandler(std::make_shared<DeviceUSBModeHandler>(true));
  router.registerHandler(std::make_shared<DeviceHandler>());
  router.registerHandler(std::make_shared<DownloadHandler>());
  router.registerHandler(std::make_shared<ShowURLHandler>());
  router.registerHandler(std::make_shared<CreateShortcutHandler>());
  router.registerHandler(std::make_shared<LaunchFileHandler>());
  router.registerHandler(std::make_shared<SystemLocaleHandler>());
}

}  // namespace lumen::mac
