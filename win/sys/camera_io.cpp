#include "win/sys/camera_io.h"

#include <cerrno>
#include <utility>

#include "common/scsi/camera_transport.h"
#include "win/sys/device_discovery.h"

namespace lumen::win {

// Shared by both platforms: the device is found and opened by each platform's own discovery
// and pass-through.
CameraHandle CreateCameraFile(const std::string& path, std::string* error) {
  std::string device;
  if (!scsi::SimulatedCameraFile()) {
    // Only a USB device can be the camera: vendor mode pages are not sent to the disk the system
    // runs from, nor to whatever a name points at.
    auto resolved = ResolveCameraDevicePath(path, error);
    if (!resolved) return nullptr;
    device = std::move(*resolved);
  }
  auto opened = scsi::OpenCameraTransport(device);
  if (!opened.ok()) {
    if (error) *error = opened.message();
    return nullptr;
  }
  return std::move(*opened);
}

scsi::ScsiCommandResult DeviceIoControlPassThrough(scsi::ScsiTransport* handle,
                                                   std::span<const std::uint8_t> cdb,
                                                   std::span<std::uint8_t> data, bool dataIn,
                                                   std::chrono::milliseconds timeout) {
  if (handle == nullptr) {
    scsi::ScsiCommandResult failed;
    failed.systemError = EBADF;
    failed.residual = static_cast<int>(data.size());
    return failed;
  }
  return handle->Execute(cdb, data, dataIn ? scsi::DataDirection::kIn : scsi::DataDirection::kOut,
                         timeout);
}

}  // namespace lumen::win
