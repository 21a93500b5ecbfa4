/*
 * Drives a device node through the SG_IO ioctl. Open checks the node and wraps its descriptor,
 * which the transport owns and its destructor closes. Each Execute checks the command length and
 * builds a header with BuildSgIoHeader over a stack sense buffer. It then issues the ioctl and
 * passes the completed header to InterpretSgIoHeader.
 */
#include "common/scsi/sg_io_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace lumen::scsi {

unsigned int SgIoTimeoutMs(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // Zero or negative time-outs map to 0. A time-out beyond the unsigned range, such as
  // 5,000,000,000 ms, becomes the unsigned maximum rather than wrapping.
  if (ms <= 0) return 0;
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<unsigned int>::max())
    return std::numeric_limits<unsigned int>::max();
  return static_cast<unsigned int>(ms);
}

sg_io_hdr_t BuildSgIoHeader(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            DataDirection direction, std::chrono::milliseconds timeout,
                            std::span<std::uint8_t> sense) {
  sg_io_hdr_t h;
  std::memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  switch (direction) {
    case DataDirection::kIn: h.dxfer_direction = SG_DXFER_FROM_DEV; break;
    case DataDirection::kOut: h.dxfer_direction = SG_DXFER_TO_DEV; break;
    case DataDirection::kNone: h.dxfer_direction = SG_DXFER_NONE; break;
  }
  // With no transfer the data span is dropped, so dxfer_len is 0 and dxferp is null even when the
  // caller passed a buffer.
  if (direction == DataDirection::kNone) data = {};
  h.cmd_len = static_cast<unsigned char>(cdb.size());
  h.cmdp = const_cast<unsigned char*>(cdb.data());
  h.dxfer_len = static_cast<unsigned int>(data.size());
  h.dxferp = data.empty() ? nullptr : data.data();
  // mx_sb_len is a single byte, so a sense buffer over 255 bytes is announced as 255.
  h.mx_sb_len = static_cast<unsigned char>(std::min<std::size_t>(sense.size(), 255));
  h.sbp = sense.data();
  h.timeout = SgIoTimeoutMs(timeout);
  return h;
}

ScsiCommandResult InterpretSgIoHeader(const sg_io_hdr_t& h) {
  ScsiCommandResult r;
  r.scsiStatus = h.status;
  r.hostStatus = h.host_status;
  r.driverStatus = h.driver_status;
  r.residual = h.resid;
  // Sense is capped at mx_sb_len as well as at sb_len_wr, so the copy never reads past the length
  // the header announced.
  const std::size_t senseLength = std::min<std::size_t>(h.sb_len_wr, h.mx_sb_len);
  if (senseLength > 0 && h.sbp != nullptr) r.sense.assign(h.sbp, h.sbp + senseLength);
  r.ok = h.status == kStatusGood && h.host_status == 0 && h.driver_status == 0;
  return r;
}

OpenedTransport SgIoTransport::Open(const std::string& devicePath, bool exclusive) {
  // O_NONBLOCK: opening a removable device must not wait for media.
  int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
  if (exclusive) flags |= O_EXCL;
  const int fd = ::open(devicePath.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    std::string message = devicePath + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
      message += " (this account may not use the camera's device node; see \"Using a real "
                 "camera\" in the README)";
    return Failure{error, std::move(message)};
  }
  struct stat st {};
  // A failed fstat or a node that is neither block nor character closes the descriptor before
  // returning, so a rejected path keeps nothing open.
  if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
    ::close(fd);
    return Failure{ENOTTY, devicePath + ": not a device node"};
  }
  return std::unique_ptr<ScsiTransport>(new SgIoTransport(fd));
}

SgIoTransport::~SgIoTransport() { ::close(fd_); }

ScsiCommandResult SgIoTransport::Execute(std::span<const std::uint8_t> cdb,
                                         std::span<std::uint8_t> data, DataDirection direction,
                                         std::chrono::milliseconds timeout) {
  if (cdb.size() < 6 || cdb.size() > 16) {
    ScsiCommandResult r;
    r.systemError = EINVAL;
    return r;
  }
  if (direction == DataDirection::kIn) std::fill(data.begin(), data.end(), 0);
  std::uint8_t sense[kSenseBufferLength] = {};
  sg_io_hdr_t h = BuildSgIoHeader(cdb, data, direction, timeout, sense);
  // When the ioctl itself fails, no transfer is known to have happened, so the whole buffer is
  // reported as residual.
  if (::ioctl(fd_, SG_IO, &h) < 0) {
    ScsiCommandResult r;
    r.systemError = errno;
    r.residual = static_cast<int>(data.size());
    return r;
  }
  return InterpretSgIoHeader(h);
}

}  // namespace lumen::scsi
