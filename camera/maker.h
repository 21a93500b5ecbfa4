#pragma once
// Who made the camera, as the bus reports it.
#include <cstdint>

#ifndef LUMEN_CAMERA_USB_VENDOR_ID
#define LUMEN_CAMERA_USB_VENDOR_ID 0x3a5e
#endif

namespace lumen::camera {

// The maker's USB vendor id: a build setting (CMake LUMEN_CAMERA_USB_VENDOR_ID), which the udev
// rule in packaging/udev must name too.
inline constexpr std::uint16_t kMakerUsbVendorId = LUMEN_CAMERA_USB_VENDOR_ID;
// The SCSI vendor the camera reports when it carries no vendor id.
inline constexpr const char* kMakerVendorName = "Zemba";

}  // namespace lumen::camera
