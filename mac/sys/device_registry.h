#pragma once
// The device registry: the SCSI devices the kernel knows, described by the properties the camera
// list matches on, read from sysfs; and a feed of arrivals and removals from udev. With
// LUMEN_CAMERA_SIM set, the registry holds exactly one device, the simulated camera.
//
// Where the registry reads is configurable so that tests can build a small tree of their own:
// LUMEN_SYSFS_ROOT (else /sys), LUMEN_DEV_ROOT (else /dev), LUMEN_MOUNT_TABLE (else
// /proc/self/mounts).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumen::mac {

struct RegistryRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";
  std::string mountTable = "/proc/self/mounts";
  static RegistryRoots FromEnvironment();
};

// One SCSI device (a logical unit) as the registry describes it.
struct RegistryDevice {
  // "SCSITaskUserClient GUID": the device's path in sysfs below the root ("/devices/..."), which
  // is also how udev names it when it goes away. "simulated:<file>" for the simulated camera.
  std::string guid;
  std::optional<std::string> deviceType;            // "DVD" for peripheral type 5
  std::optional<std::string> physicalInterconnect;  // "USB" when a USB device carries it
  std::optional<std::string> vendorName;            // INQUIRY vendor, padding removed
  std::optional<std::string> productName;           // INQUIRY product, padding removed
  std::optional<std::string> idVendor;              // the USB device's idVendor as sysfs has it
  // The node SCSI commands go to: the sg node when the kernel made one, else the block node.
  std::string commandNode;
  // The disk's block node names ("sr0") with its partitions, for unmounting.
  std::vector<std::string> blockNames;
  std::optional<std::string> simulatedCameraFile;  // set for the simulated camera
};

class DeviceRegistry {
 public:
  explicit DeviceRegistry(RegistryRoots roots = RegistryRoots::FromEnvironment());
  const RegistryRoots& roots() const { return roots_; }
  // Every SCSI device present now, in the kernel's order of host, channel, target and lun.
  std::vector<RegistryDevice> Scan() const;
  // The device at `guid`, when it is (still) a SCSI device.
  std::optional<RegistryDevice> Describe(const std::string& guid) const;

 private:
  RegistryRoots roots_;
};

struct DeviceEvent {
  enum class Action { kArrived, kRemoved };
  Action action;
  std::string guid;  // as RegistryDevice::guid
};

// A feed of device events, to be watched on a main loop: readable `fd`, then `Drain`.
class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  virtual int fd() const = 0;
  // The events that have arrived; never blocks.
  virtual std::vector<DeviceEvent> Drain() = 0;
};

// SCSI devices as udev announces them (after its rules ran, so the nodes exist). nullptr with
// `error` set when the monitor cannot be set up (no netlink in a sandbox, for example).
std::unique_ptr<DeviceEventSource> OpenUdevDeviceEvents(std::string* error);

}  // namespace lumen::mac
