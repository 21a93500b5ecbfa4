/*
 * Picks the camera for every program: a set, non-empty LUMEN_CAMERA_SIM wins and opens the
 * simulated camera from that file, else the platform pass-through opens the device path.
 */
#include "common/scsi/camera_transport.h"

#include <cerrno>
#include <cstdlib>

#include "common/scsi/simulated_camera.h"
#ifdef _WIN32
#include "common/scsi/scsi_pass_through_win32.h"
#include "common/text/utf.h"
#else
#include "common/scsi/sg_io_transport.h"
#endif

namespace lumen::scsi {

std::optional<std::string> SimulatedCameraFile() {
#ifdef _WIN32
  // The narrow environment is in the ANSI code page; the file's name is wanted in UTF-8.
  const wchar_t* file = ::_wgetenv(text::Utf8ToWide(kCameraSimEnv).c_str());
  // An unset and an empty variable both mean no simulation.
  if (file == nullptr || *file == L'\0') return std::nullopt;
  return text::WideToUtf8(file);
#else
  const char* file = std::getenv(kCameraSimEnv);
  if (file == nullptr || *file == '\0') return std::nullopt;
  return std::string(file);
#endif
}

OpenedTransport OpenCameraTransport(const std::string& devicePath, bool exclusive) {
  if (auto sim = SimulatedCameraFile()) return SimulatedCamera::Open(*sim);
  // Reached only with no simulation selected; an empty path fails with ENODEV instead of reaching
  // the platform open.
  if (devicePath.empty()) return Failure{ENODEV, "no camera device"};
#ifdef _WIN32
  return ScsiPassThroughTransport::Open(devicePath, exclusive);
#else
  return SgIoTransport::Open(devicePath, exclusive);
#endif
}

}  // namespace lumen::scsi
