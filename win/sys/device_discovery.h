#pragma once
// Which device node is "the camera" for a path: the camera is named by a device node, or by any
// path on its volume (a mount point, a folder on it), whose backing whole disk is used.
#include <optional>
#include <string>

namespace lumen::win {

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

}  // namespace lumen::win
