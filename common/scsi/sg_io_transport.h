#pragma once
// Pass-through to a real device node (an sg node or a whole-disk block node) with the SG_IO
// ioctl. The header builder and the result reader are apart from the ioctl so they can be
// checked without a device.
#include <scsi/sg.h>

#include "common/scsi/scsi_transport.h"

namespace lumen::scsi {

// SG_IO counts its time-out in milliseconds in an unsigned int; longer waits are clamped.
unsigned int SgIoTimeoutMs(std::chrono::milliseconds timeout);

// Fills an sg_io_hdr for one command; `sense` receives the device's sense data. Never calls
// ioctl. The header points into `cdb`, `data` and `sense`, which must outlive it.
sg_io_hdr_t BuildSgIoHeader(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            DataDirection direction, std::chrono::milliseconds timeout,
                            std::span<std::uint8_t> sense);

// Reads the outcome of a completed SG_IO call: success only when SCSI, host and driver status
// are all good; sense data trimmed to what the device wrote.
ScsiCommandResult InterpretSgIoHeader(const sg_io_hdr_t& header);

class SgIoTransport final : public ScsiTransport {
 public:
  // Opens `devicePath` for reading and writing. Only block and character device nodes are
  // accepted: a camera is never a regular file, FIFO or socket. `exclusive` asks for O_EXCL,
  // which an sg node honours as sole access for the life of the handle.
  static OpenedTransport Open(const std::string& devicePath, bool exclusive = false);
  ~SgIoTransport() override;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            DataDirection direction, std::chrono::milliseconds timeout) override;

 private:
  explicit SgIoTransport(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace lumen::scsi
