#pragma once
// One pass-through interface for every camera access: a command block, a data buffer moving in
// one direction, a time-out; the answer says whether the command succeeded and why not.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace lumen::scsi {

enum class DataDirection { kNone, kIn, kOut };

inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;

// The room every pass-through gives the device for its sense data.
inline constexpr std::size_t kSenseBufferLength = 96;

inline constexpr std::uint8_t kSenseNotReady = 0x02;
inline constexpr std::uint8_t kSenseHardwareError = 0x04;
inline constexpr std::uint8_t kSenseIllegalRequest = 0x05;

struct ScsiCommandResult {
  // The command reached the device and the SCSI, host and driver status are all good.
  bool ok = false;
  // errno of a call that failed before the device could answer; 0 otherwise.
  int systemError = 0;
  std::uint8_t scsiStatus = 0;
  std::uint16_t hostStatus = 0;
  std::uint16_t driverStatus = 0;
  std::vector<std::uint8_t> sense;  // as the device reported it, kept for the log
  int residual = 0;                 // bytes of the buffer the device did not transfer

  // One line for a log: status bytes, the decoded sense key and the raw sense bytes.
  std::string Describe() const;
};

// Sense key, additional sense code and qualifier of fixed or descriptor format sense data.
struct SenseSummary {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};
SenseSummary SummariseSense(std::span<const std::uint8_t> sense);
// 18 bytes of fixed-format sense data, current error.
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);

class ScsiTransport {
 public:
  virtual ~ScsiTransport() = default;
  // Executes one command block (6 to 16 bytes). A data-in buffer is zero-filled first, so a
  // short transfer leaves zeros behind rather than stale bytes. Never throws.
  virtual ScsiCommandResult Execute(std::span<const std::uint8_t> cdb,
                                    std::span<std::uint8_t> data, DataDirection direction,
                                    std::chrono::milliseconds timeout) = 0;
};

// The outcome of opening a camera: a transport, or why there is none (the message names the
// device and the reason).
using OpenedTransport = Result<std::unique_ptr<ScsiTransport>>;

// The account may not use the device: a setup problem rather than a missing or busy camera.
bool PermissionDenied(const OpenedTransport& opened);

}  // namespace lumen::scsi
