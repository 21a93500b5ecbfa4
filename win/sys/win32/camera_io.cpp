#include "win/sys/camera_io.h"

#include <windows.h>

#include <cerrno>
#include <utility>

#include "common/scsi/camera_transport.h"
#include "common/text/utf.h"
#include "win/sys/device_discovery.h"

namespace lumen::win {

std::string CurrentDirectoryPath() {
  // Another thread may change the directory between asking its length and reading it: a bounded
  // number of tries, then none.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring directory(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, directory.data());
    if (length == 0) return {};
    if (length < size) {
      directory.resize(length);
      return text::WideToUtf8(directory);
    }
  }
  return {};
}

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
