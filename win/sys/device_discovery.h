#pragma once
// Which device is "the camera" for a path: the camera is named by a device (a device node; on
// Windows a device name such as \\.\E:), or by any path on its volume (a mount point, a folder on
// it, on Windows also its drive letter), whose device is used.
#include <optional>
#include <span>
#include <string>

namespace lumen::win {

#ifdef _WIN32
// The device to send SCSI commands to for `path` (UTF-8):
// - a device name ("\\.\E:", "\\?\Volume{...}") is used as it is;
// - a drive letter alone ("E", "E:") stands for that drive's root;
// - any other path leads to the volume that holds it (GetVolumePathNameW): "\\.\E:" for a
//   drive, the volume's own name for one mounted in a folder.
// Either way the device must be attached through USB, as the camera is (the storage query's bus
// type): vendor mode pages are never sent to the disk the system runs from, nor to any other
// device a path may name. nullopt with `error` set when the path does not exist, no local volume
// holds it, the device cannot be opened or does not say how it is attached, or it is not
// attached through USB.
std::optional<std::string> ResolveCameraDevicePath(const std::string& path, std::string* error);

// Reads the storage query's answer (a STORAGE_DEVICE_DESCRIPTOR, as many bytes of it as the
// device gave) for the device `subject` names: nullopt when it is attached through USB, else
// the refusal. Apart from the query, so that both sides can be checked without a USB disk.
std::optional<std::string> UsbAttachmentRefusal(std::span<const unsigned char> answer,
                                                const std::string& subject);
#else
// The node to send SCSI commands to for `path`:
// - a character device (an sg node) is used as it is;
// - a block device, or any other path through the device that holds it, leads to the whole disk
//   (a partition's parent), and then to that disk's sg node when it has one (pass-through there
//   is not filtered), else its block node.
// Either way the device must be attached through USB, as the camera is: vendor mode pages are
// never sent to the disk the system runs from, nor to any other device a path may name.
// nullopt with `error` set when the path does not exist, no disk backs it (a virtual file
// system), or the device is not attached through USB.
// `sysRoot` and `devRoot` are where sysfs and the device nodes live.
std::optional<std::string> ResolveCameraDevicePath(const std::string& path, std::string* error,
                                                   const std::string& sysRoot = "/sys",
                                                   const std::string& devRoot = "/dev");
#endif

}  // namespace lumen::win
