#include "win/host/bridge_routes.h"

#include "win/camera/device_model_request.h"
#include "win/camera/usb_mode_request.h"
#include "win/camera/usb_mode_set_request.h"
#include "win/handlers/browse_request.h"
#include "win/handlers/bundle_version_request.h"
#include "win/handlers/cancel_download_request.h"
#include "win/handlers/download_installer_request.h"
#include "win/handlers/file_exists_request.h"
#include "win/handlers/geolocation_request.h"
#include "win/handlers/launch_request.h"
#include "win/handlers/platform_request.h"
#include "win/handlers/progress_event_request.h"
#include "win/handlers/registry_value_request.h"
#include "win/handlers/registry_value_set_request.h"
#include "win/handlers/shortcut_request.h"
#include "win/handlers/start_page_request.h"

namespace lumen::win {

// One line per route, in the order they are tried; the order decides which route wins when
// patterns overlap (registry set before get, the start page after the service routes).
std::vector<Route> BridgeRoutes() {
  return {
      Route::Of<FileExistsRequest>(),  // 1
      Route::Of<PlatformRequest>(),  // 2
      Route::Of<DeviceModelRequest>(),  // 3
      Route::Of<DownloadInstallerRequest>(),  // 4
      Route::Of<ProgressEventRequest>(),  // 5
      Route::Of<CancelDownloadRequest>(),  // 6
      Route::Of<LaunchRequest>(),  // 7
      Route::Of<RegistryValueSetRequest>(),  // 8
      Route::Of<RegistryValueRequest>(),  // 9
      Route::Of<BundleVersionRequest>(),  // 10
      Route::Of<ShortcutRequest>(),  // 11
      Route::Of<BrowseRequest>(),  // 12
      Route::Of<GeolocationRequest>(),  // 13
      Route::Of<StartPageRequest>(),  // 14
      Route::Of<UsbModeRequest>(),  // 15
      Route::Of<UsbModeSetRequest>(),  // 16
  };
}

}  // namespace lumen::win
