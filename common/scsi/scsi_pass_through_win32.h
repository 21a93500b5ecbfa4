#pragma once
// Pass-through to a Windows device (a volume such as \\.\E:, or a disk) with the SCSI
// pass-through I/O control, the data moving straight to and from the caller's buffer. The block
// builder and the result reader are apart from DeviceIoControl so they can be checked without a
// device. Windows only.
#include <windows.h>
#include <ntddscsi.h>

#include <string>

#include "common/scsi/scsi_transport.h"

namespace lumen::scsi {

// The request and the device's sense data in one block: the sense buffer follows the structure
// at once, whatever size the structure has on this platform, and the request points at it.
struct PassThroughBlock {
  SCSI_PASS_THROUGH_DIRECT request;
  UCHAR sense[kSenseBufferLength];
};

// The pass-through counts its time-out in whole seconds in a ULONG: a part of a second counts as
// one more, a time-out of none or less than none as one (the request takes no zero), and longer
// waits are clamped.
ULONG PassThroughTimeoutSeconds(std::chrono::milliseconds timeout);

// Fills `block` for one command. Never calls DeviceIoControl. The request points into `cdb`
// (copied), `data` and the block itself, which must outlive it; a command block longer than the
// request holds (16 bytes) is the caller's error.
void BuildPassThroughBlock(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                           DataDirection direction, std::chrono::milliseconds timeout,
                           PassThroughBlock& block);

// Reads the outcome of a completed request that asked for `requested` bytes: success only when
// the SCSI status is good; sense data trimmed to what the device wrote, and the residual what it
// did not transfer. (Windows reports no host or driver status: their failures fail the call.)
ScsiCommandResult InterpretPassThroughBlock(const PassThroughBlock& block, std::size_t requested);

// Whether `path` names a device in the system's device namespace ("\\.\E:", "\\.\PhysicalDrive2",
// "\\?\Volume{...}") rather than a file or folder: a "\\.\" or "\\?\" prefix followed by one name
// and no more separators.
bool IsDeviceName(const std::wstring& path);

class ScsiPassThroughTransport final : public ScsiTransport {
 public:
  // Opens the device `devicePath` names (UTF-8) for reading and writing, sharing both unless
  // `exclusive`, which asks for sole access for the life of the handle. Only a device name (see
  // IsDeviceName) is accepted: a camera is never a file or a folder.
  static OpenedTransport Open(const std::string& devicePath, bool exclusive = false);
  ~ScsiPassThroughTransport() override;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            DataDirection direction, std::chrono::milliseconds timeout) override;

 private:
  explicit ScsiPassThroughTransport(HANDLE handle) : handle_(handle) {}
  HANDLE handle_;
};

}  // namespace lumen::scsi
