#pragma once
// The camera's command interfaces in the shape the camera code expects from the platform: a
// device interface for MODE SENSE and the tray, a task interface with exclusive access for
// MODE SELECT. Commands go through SG_IO on the device's node, or to the simulated camera.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/scsi/scsi_transport.h"
#include "mac/sys/device_registry.h"

namespace lumen::mac {

using IOReturn = int;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xe00002c0);
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xe00002c5);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xe00002e2);

inline constexpr std::uint8_t kSCSITaskStatus_GOOD = 0x00;

enum SCSIServiceResponse {
  kSCSIServiceResponse_Request_In_Process = 0,
  kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE = 1,
  kSCSIServiceResponse_TASK_COMPLETE = 2,
  kSCSIServiceResponse_LINK_COMMAND_COMPLETE = 3,
  kSCSIServiceResponse_FUNCTION_COMPLETE = 4,
};

// Where commands go instead of the device's node or the simulated camera, so that the camera code
// can be driven by a device that answers anything (fuzzing); an empty opener restores the usual
// path. Set it before any device is used; it is not guarded against concurrent commands.
using TransportOpener =
    std::function<scsi::OpenedTransport(const RegistryDevice& device, bool exclusive)>;
void SetTransportOpener(TransportOpener opener);

class SCSITaskDevice {
 public:
  explicit SCSITaskDevice(RegistryDevice device) : device_(std::move(device)) {}

  // MODE SENSE(10), current values, on a shared handle. kIOReturnSuccess when the command
  // reached the device; `taskStatus` then holds its SCSI status.
  // `transferred`, when given, gets how many bytes the device sent.
  IOReturn ModeSense10(std::uint8_t pageCode, std::span<std::uint8_t> buffer,
                       std::uint8_t* taskStatus, std::size_t* transferred = nullptr);

  // Sole access for MODE SELECT: the node is opened exclusively until released.
  IOReturn ObtainExclusiveAccess();
  IOReturn ReleaseExclusiveAccess();
  // One data-out task on the exclusive handle; waits at most `timeout` for the device.
  IOReturn ExecuteTaskSync(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                           std::chrono::milliseconds timeout, std::uint8_t* taskStatus,
                           SCSIServiceResponse* response);

  // START STOP UNIT with LoEj: open (eject) or close (load) the tray. A SCSI status other than
  // good is kIOReturnError.
  IOReturn SetTrayState(bool open);

  const RegistryDevice& device() const { return device_; }

 private:
  scsi::OpenedTransport Open(bool exclusive) const;
  RegistryDevice device_;
  std::unique_ptr<scsi::ScsiTransport> exclusive_;
};

}  // namespace lumen::mac
