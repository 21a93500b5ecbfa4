/*
 * Sends one SCSI command per Execute through the Windows pass-through I/O control. Open accepts
 * only a device name; Execute checks the command block, zero-fills an input buffer, has
 * BuildPassThroughBlock fill one block, hands that block to DeviceIoControl as both input and
 * output, and reads the answer with InterpretPassThroughBlock. A failed call becomes an errno or a
 * time-out host status.
 */
#include "common/scsi/scsi_pass_through_win32.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "common/os/win32_files.h"
#include "common/text/utf.h"

namespace lumen::scsi {
namespace {

constexpr std::uint16_t kHostTimedOut = 0x03;  // as SG_IO reports a time-out (DID_TIME_OUT)

// The errno a failed request is reported with. The device's own refusals read as SG_IO's do (a
// device that takes no pass-through as ENOTTY, a device gone as ENODEV), so that a log says
// the same of the same fault on both systems; the rest as common/os reads Win32 errors.
int PassThroughErrno(DWORD error) {
  switch (error) {
    case ERROR_INVALID_FUNCTION: return ENOTTY;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NOT_READY:
    case ERROR_FILE_INVALID: return ENODEV;
    case ERROR_IO_DEVICE:
    case ERROR_CRC: return EIO;
    default: return os::win32::ErrnoOf(error);
  }
}

}  // namespace

ULONG PassThroughTimeoutSeconds(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // Rounds up to whole seconds: 1500 ms gives 1 + 1 = 2, 1000 ms gives 1, zero or less gives 1;
  // the comparison is unsigned so the clamp holds for any count.
  if (ms <= 0) return 1;
  const auto seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  if (static_cast<unsigned long long>(seconds) > std::numeric_limits<ULONG>::max())
    return std::numeric_limits<ULONG>::max();
  return static_cast<ULONG>(seconds);
}

void BuildPassThroughBlock(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                           DataDirection direction, std::chrono::milliseconds timeout,
                           PassThroughBlock& block) {
  // Zeroing leaves every field not set below, such as the path, target and LUN numbers, at zero.
  std::memset(&block, 0, sizeof block);
  SCSI_PASS_THROUGH_DIRECT& r = block.request;
  r.Length = sizeof r;
  switch (direction) {
    case DataDirection::kIn: r.DataIn = SCSI_IOCTL_DATA_IN; break;
    case DataDirection::kOut: r.DataIn = SCSI_IOCTL_DATA_OUT; break;
    case DataDirection::kNone: r.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED; break;
  }
  // With no data the length is zero and the buffer null, whatever span the caller passed.
  if (direction == DataDirection::kNone) data = {};
  const std::size_t cdbLength = std::min(cdb.size(), sizeof r.Cdb);
  r.CdbLength = static_cast<UCHAR>(cdbLength);
  std::memcpy(r.Cdb, cdb.data(), cdbLength);
  r.DataTransferLength = static_cast<ULONG>(data.size());
  r.DataBuffer = data.empty() ? nullptr : data.data();
  r.SenseInfoLength = static_cast<UCHAR>(sizeof block.sense);
  // The offset counts from the start of the request, the block's first member, so it lands on
  // block.sense; the driver fills it there because the same block is the output buffer.
  r.SenseInfoOffset = static_cast<ULONG>(offsetof(PassThroughBlock, sense));
  r.TimeOutValue = PassThroughTimeoutSeconds(timeout);
}

ScsiCommandResult InterpretPassThroughBlock(const PassThroughBlock& block, std::size_t requested) {
  const SCSI_PASS_THROUGH_DIRECT& r = block.request;
  ScsiCommandResult result;
  result.scsiStatus = r.ScsiStatus;
  // The driver lowers the transfer length to what moved; it never raises it.
  const std::size_t moved = std::min<std::size_t>(r.DataTransferLength, requested);
  result.residual = static_cast<int>(requested - moved);
  const std::size_t senseLength = std::min<std::size_t>(r.SenseInfoLength, sizeof block.sense);
  if (r.ScsiStatus != kStatusGood && senseLength > 0)
    result.sense.assign(block.sense, block.sense + senseLength);
  result.ok = r.ScsiStatus == kStatusGood;
  return result;
}

bool IsDeviceName(const std::wstring& path) {
  if (path.size() <= 4) return false;
  if (!(path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'.' || path[2] == L'?') &&
        path[3] == L'\\'))
    return false;
  return path.find_first_of(L"\\/", 4) == std::wstring::npos;
}

OpenedTransport ScsiPassThroughTransport::Open(const std::string& devicePath, bool exclusive) {
  const std::wstring name = text::Utf8ToWide(devicePath);
  // For a path that is not a device name, a missing path reports its own errno (ENOENT and the
  // like) and an existing one reports ENOTTY.
  if (!IsDeviceName(name)) {
    // Nothing but a device is opened: a file of that name is left as it is.
    if (::GetFileAttributesW(os::win32::WidePath(devicePath).c_str()) == INVALID_FILE_ATTRIBUTES) {
      const int error = os::win32::ErrnoOf(::GetLastError());
      return Failure{error, devicePath + ": " + std::strerror(error)};
    }
    return Failure{ENOTTY, devicePath + ": not a device"};
  }
  // A share mode of zero refuses other opens while this handle lives, and fails with a sharing
  // violation, read as EACCES, if another program already holds the device.
  const DWORD share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const int error = os::win32::ErrnoOf(::GetLastError());
    std::string message = devicePath + ": " + std::strerror(error);
    if (error == EACCES)
      message += " (this account may not use the camera's volume, or another program holds it; "
                 "see \"Using a real camera\" in the README)";
    return Failure{error, std::move(message)};
  }
  return std::unique_ptr<ScsiTransport>(new ScsiPassThroughTransport(handle));
}

ScsiPassThroughTransport::~ScsiPassThroughTransport() { ::CloseHandle(handle_); }

ScsiCommandResult ScsiPassThroughTransport::Execute(std::span<const std::uint8_t> cdb,
                                                    std::span<std::uint8_t> data,
                                                    DataDirection direction,
                                                    std::chrono::milliseconds timeout) {
  // Outside 6 to 16 bytes nothing is sent: the result carries EINVAL and reports the whole buffer
  // as untransferred.
  if (cdb.size() < 6 || cdb.size() > 16) {
    ScsiCommandResult r;
    r.systemError = EINVAL;
    r.residual = static_cast<int>(data.size());
    return r;
  }
  // Zero-filling means bytes the device does not write read as zero rather than stale data.
  if (direction == DataDirection::kIn) std::fill(data.begin(), data.end(), 0);
  if (direction == DataDirection::kNone) data = {};
  PassThroughBlock block;
  BuildPassThroughBlock(cdb, data, direction, timeout, block);
  DWORD returned = 0;
  // Synchronous: the handle is not opened for overlapped I/O, and the request's own time-out
  // bounds the wait.
  if (!::DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block, &block,
                         sizeof block, &returned, nullptr)) {
    const DWORD error = ::GetLastError();
    ScsiCommandResult r;
    r.residual = static_cast<int>(data.size());
    // A time-out fails the call rather than setting a status, so it is reported as a host
    // time-out, as SG_IO reports one, not as an errno.
    if (error == ERROR_SEM_TIMEOUT || error == ERROR_TIMEOUT) {
      r.hostStatus = kHostTimedOut;
    } else {
      r.systemError = PassThroughErrno(error);
    }
    return r;
  }
  return InterpretPassThroughBlock(block, data.size());
}

}  // namespace lumen::scsi
