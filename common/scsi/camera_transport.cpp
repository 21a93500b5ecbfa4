#include "common/scsi/camera_transport.h"

#include <cerrno>
#include <cstdlib>

#include "common/scsi/sg_io_transport.h"
#include "common/scsi/simulated_camera.h"

namespace lumen::scsi {

std::optional<std::string> SimulatedCameraFile() {
  const char* file = std::getenv(kCameraSimEnv);
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
}

OpenedTransport OpenCameraTransport(const std::string& devicePath, bool exclusive) {
  if (auto sim = SimulatedCameraFile()) return SimulatedCamera::Open(*sim);
  if (devicePath.empty()) return Failure{ENODEV, "no camera device"};
  return SgIoTransport::Open(devicePath, exclusive);
}

}  // namespace lumen::scsi
