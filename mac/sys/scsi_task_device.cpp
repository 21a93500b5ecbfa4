#include "mac/sys/scsi_task_device.h"

#include <algorithm>
#include <cerrno>

#include "camera/vendor_pages.h"
#include "common/scsi/sg_io_transport.h"
#include "common/scsi/simulated_camera.h"

namespace lumen::mac {
namespace {

IOReturn FromOpenError(const scsi::OpenedTransport& opened) {
  if (opened.code() == EBUSY) return kIOReturnExclusiveAccess;
  if (scsi::PermissionDenied(opened)) return kIOReturnNotPermitted;
  return kIOReturnNoDevice;
}

// A command that never reached the device, or that the host adapter or driver failed.
bool TransportFailed(const scsi::ScsiCommandResult& r) {
  return r.systemError != 0 || r.hostStatus != 0 || (r.driverStatus & 0x0F) != 0;
}

TransportOpener& Opener() {
  static TransportOpener opener;
  return opener;
}

}  // namespace

void SetTransportOpener(TransportOpener opener) { Opener() = std::move(opener); }

scsi::OpenedTransport SCSITaskDevice::Open(bool exclusive) const {
  if (Opener()) return Opener()(device_, exclusive);
  if (device_.simulatedCameraFile) return scsi::SimulatedCamera::Open(*device_.simulatedCameraFile);
  return scsi::SgIoTransport::Open(device_.commandNode, exclusive);
}

IOReturn SCSITaskDevice::ModeSense10(std::uint8_t pageCode, std::span<std::uint8_t> buffer,
                                     std::uint8_t* taskStatus, std::size_t* transferred) {
  *taskStatus = 0xFF;
  if (transferred) *transferred = 0;
  scsi::OpenedTransport opened = Open(false);
  if (!opened.ok()) return FromOpenError(opened);
  // The allocation length has 16 bits; a longer buffer keeps its zeros past them.
  const auto cdb = camera::ModeSense10Cdb(
      pageCode, static_cast<std::uint16_t>(std::min<std::size_t>(buffer.size(), 0xFFFF)));
  scsi::ScsiCommandResult r = (*opened)->Execute(cdb, buffer, scsi::DataDirection::kIn,
                                                        camera::kMacCommandTimeout);
  if (TransportFailed(r)) return kIOReturnError;
  *taskStatus = r.scsiStatus;
  if (transferred)
    *transferred = buffer.size() - std::min<std::size_t>(buffer.size(), std::max(r.residual, 0));
  return kIOReturnSuccess;
}

IOReturn SCSITaskDevice::ObtainExclusiveAccess() {
  if (exclusive_) return kIOReturnExclusiveAccess;
  scsi::OpenedTransport opened = Open(true);
  if (!opened.ok()) return FromOpenError(opened);
  exclusive_ = std::move(*opened);
  return kIOReturnSuccess;
}

IOReturn SCSITaskDevice::ReleaseExclusiveAccess() {
  if (!exclusive_) return kIOReturnError;
  exclusive_.reset();
  return kIOReturnSuccess;
}

IOReturn SCSITaskDevice::ExecuteTaskSync(std::span<const std::uint8_t> cdb,
                                         std::span<std::uint8_t> data,
                                         std::chrono::milliseconds timeout,
                                         std::uint8_t* taskStatus,
                                         SCSIServiceResponse* response) {
  *taskStatus = 0xFF;
  *response = kSCSIServiceResponse_Request_In_Process;
  if (!exclusive_) return kIOReturnExclusiveAccess;
  scsi::ScsiCommandResult r = exclusive_->Execute(cdb, data, scsi::DataDirection::kOut, timeout);
  if (r.systemError != 0) return kIOReturnError;
  if (TransportFailed(r)) {
    *response = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    return kIOReturnSuccess;
  }
  *taskStatus = r.scsiStatus;
  *response = kSCSIServiceResponse_TASK_COMPLETE;
  return kIOReturnSuccess;
}

IOReturn SCSITaskDevice::SetTrayState(bool open) {
  scsi::OpenedTransport opened = Open(false);
  if (!opened.ok()) return FromOpenError(opened);
  // START STOP UNIT: LoEj set, Start clear to open the tray, set to close it.
  const std::uint8_t cdb[6] = {0x1B, 0, 0, 0, static_cast<std::uint8_t>(open ? 0x02 : 0x03), 0};
  scsi::ScsiCommandResult r = (*opened)->Execute(cdb, {}, scsi::DataDirection::kNone,
                                                        camera::kMacCommandTimeout);
  return r.ok ? kIOReturnSuccess : kIOReturnError;
}

}  // namespace lumen::mac
