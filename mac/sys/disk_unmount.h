#pragma once
// Unmounting every file system of a disk, the way a desktop user can: through the disk service
// (udisks2, over D-Bus) where the system runs it, else with umount2, which needs the privilege
// to unmount. The simulated camera records the unmount in its state instead.
#include <chrono>
#include <string>
#include <vector>

#include "mac/sys/device_registry.h"

namespace lumen::mac {

struct MountEntry {
  std::string source;      // the device, "/dev/sr0"
  std::string mountPoint;  // escapes (\040 and the like) decoded
};

// The mount table in the format of /proc/self/mounts; empty when it cannot be read.
std::vector<MountEntry> ReadMountTable(const std::string& path);
// The entries of `table` that belong to the device's disk or its partitions.
std::vector<MountEntry> MountsOfDevice(const RegistryDevice& device, const RegistryRoots& roots,
                                       const std::vector<MountEntry>& table);

// Unmounts every mounted file system of the device within `limit`. 0 when nothing of it is
// mounted any more (also when nothing was), -1 otherwise, with `detail` saying why.
int UnmountDevice(const RegistryDevice& device, const RegistryRoots& roots,
                  std::chrono::milliseconds limit, std::string* detail);

}  // namespace lumen::mac
