#pragma once
// The camera as the platform offers it, in the shape the camera code was written against: a
// handle opened on a path (CreateFile on a volume or device) and one SCSI command at a time sent
// through it (DeviceIoControl with a pass-through request). The camera layer reaches the device
// through these alone, so another platform replaces this file, not the camera code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/scsi/scsi_transport.h"

namespace lumen::win {

// An open camera; null is the invalid handle value. Closing is releasing.
using CameraHandle = std::unique_ptr<scsi::ScsiTransport>;

// The process's current directory, where the camera is looked for when nothing names it; empty
// when it cannot be read.
std::string CurrentDirectoryPath();

// Opens the camera `path` names: a device node (on Windows a device name such as \\.\E:, or a
// drive letter), or any path on its volume (the USB disk behind it; see
// ResolveCameraDevicePath). With the simulated camera selected (LUMEN_CAMERA_SIM), that camera,
// whatever the path. Null, with `error` set, when there is none to open.
CameraHandle CreateCameraFile(const std::string& path, std::string* error);

// Sends one command block with `data` moving in (`dataIn`) or out, bounded by `timeout`.
// Never throws; a null handle fails with EBADF, as a call on an invalid handle does.
scsi::ScsiCommandResult DeviceIoControlPassThrough(scsi::ScsiTransport* handle,
                                                   std::span<const std::uint8_t> cdb,
                                                   std::span<std::uint8_t> data, bool dataIn,
                                                   std::chrono::milliseconds timeout);

}  // namespace lumen::win
