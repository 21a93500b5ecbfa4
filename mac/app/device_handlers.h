#pragma once
// The camera routes: the model, and the USB mode (read, or change by notification).
#include <memory>
#include <string>
#include <vector>

#include "mac/bridge/qsb_request_handler.h"
#include "mac/camera/zemba_msc_device.h"

namespace lumen::mac {

inline constexpr const char* DeviceUSBModeHandlerModeChangeNotification =
    "com.zemba.FerrolinkUSBModeChange";

// The file on the desktop that, when present, answers the USB mode route instead of the camera.
std::string OverrideUSBModeFilePath();

class DeviceHandler : public QSBRequestHandlerBase {
 public:
  // Binds the camera list's first device, as it is now.
  DeviceHandler();
  QSBResponsePtr processRequest(const URLRequest& request) override;

 private:
  std::shared_ptr<ZembaMSCDevice> _device;
};

class DeviceUSBModeHandler : public QSBRequestHandlerBase {
 public:
  // initWithNotify: with `notify`, a mode change is posted as a notification for the window
  // controller to pass on; without, it is written to the camera at once.
  explicit DeviceUSBModeHandler(bool notify);
  QSBResponsePtr processRequest(const URLRequest& request) override;

 private:
  QSBResponsePtr _processGet();
  QSBResponsePtr _processPut(const URLRequest& request);

  std::shared_ptr<ZembaMSCDevice> _device;
  const std::vector<std::string> _validUSBModes{"ptp", "startup", "memory"};
  const bool _notifyRatherThanSetMode;
};

}  // namespace lumen::mac
