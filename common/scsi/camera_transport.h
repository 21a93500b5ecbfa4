#pragma once
// The one place that decides what "the camera" is for every program: the simulated camera
// named by LUMEN_CAMERA_SIM, or the device behind a path (a device node, or on Windows a device
// name such as \\.\E:).
#include <optional>
#include <string>

#include "common/scsi/scsi_transport.h"

namespace lumen::scsi {

inline constexpr const char* kCameraSimEnv = "LUMEN_CAMERA_SIM";

// The simulated camera's state file when LUMEN_CAMERA_SIM is set and not empty.
std::optional<std::string> SimulatedCameraFile();

// With a simulated camera selected, that camera (devicePath is not looked at); otherwise the
// pass-through to `devicePath`. `exclusive` asks for sole access for the handle's lifetime.
OpenedTransport OpenCameraTransport(const std::string& devicePath, bool exclusive = false);

}  // namespace lumen::scsi
