#pragma once
// A camera in a file: answers the vendor mode pages as a device would, keeps its state in a JSON
// file (replaced atomically, under a lock) so several processes see one camera, and can be told
// to misbehave.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/scsi/scsi_transport.h"

namespace lumen::scsi {

struct SimCameraState {
  std::string model = "ZC-100";
  // The 17 bytes the camera reports for page 0x25, header included.
  std::array<std::uint8_t, 17> modePage{0x00, 0x0F, 0, 0, 0, 0, 0, 0,   // header
                                        0x25, 0x07, 0x04, 0x00,         // camera mode
                                        0, 0, 0, 0, 0x03};              // capabilities
  std::optional<std::string> lastModeSelect;  // hex of the last parameter list received
  std::optional<std::string> clock;           // the 14 digits of the last time page
  bool mounted = true;
  bool ejected = false;
  // Misbehaviour switches.
  bool failSense = false;     // every MODE SENSE ends in CHECK CONDITION (hardware error)
  bool refuseSelect = false;  // every MODE SELECT ends in CHECK CONDITION (illegal request)
  bool refuseUnmount = false; // its volume is busy: unmounting it fails
  // When set, the model page reports this page length: the model is cut or padded with
  // blanks to it, as a device with a long (or lying) model page would.
  std::optional<int> modelPageLength;
  // Faults of the device path, for every command (INQUIRY and TEST UNIT READY included).
  // When set, the command ends in CHECK CONDITION with exactly these sense bytes (hex).
  std::optional<std::string> checkCondition;
  // The command fails as a pass-through whose time-out ran out (host status DID_TIME_OUT), but
  // at once: nobody waits for the real time-out.
  bool timeOut = false;
  // When set, the camera answers this many more commands and is then gone, as if unplugged:
  // the next command fails with ENODEV and the camera no longer opens. Counts down.
  std::optional<int> commandsLeft;
  // When set, a data-in reply carries at most this many bytes; the rest stays zero and is
  // reported as residual, as from a device that sends fewer bytes than asked.
  std::optional<int> shortReply;
};

// The switches and fields `camsim set` may change, with their JSON value types.
// Fails (EINVAL) when KEY is unknown or VALUE does not suit it.
Result<> SetSimCameraField(SimCameraState& state, const std::string& key, const std::string& value);

std::string SimCameraStateToJson(const SimCameraState& state);
// Fails (EINVAL) when the text is not a camera state.
Result<SimCameraState> SimCameraStateFromJson(const std::string& text);

// Reads, replaces or edits the state file. Every access holds an exclusive lock on FILE.lock;
// writes go to a temporary file that is renamed over FILE. Failures leave FILE as it was.
Result<SimCameraState> LoadSimCamera(const std::string& file);
Result<> StoreSimCamera(const std::string& file, const SimCameraState& state);
// EDIT answers whether it changed the state; an unchanged state is not written back.
Result<> UpdateSimCamera(const std::string& file,
                         const std::function<bool(SimCameraState&)>& edit);

// Unmounts the camera's volume, as the desktop's disk service would: success when it is not
// mounted (any more), EBUSY when refuseUnmount is set, ENODEV when the file cannot be used.
Result<> UnmountSimCamera(const std::string& file);

class SimulatedCamera final : public ScsiTransport {
 public:
  // Fails when FILE does not hold a camera state.
  static OpenedTransport Open(const std::string& file);

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            DataDirection direction, std::chrono::milliseconds timeout) override;

 private:
  explicit SimulatedCamera(std::string file) : file_(std::move(file)) {}
  static bool Answer(SimCameraState& s, std::span<const std::uint8_t> cdb,
                     std::span<std::uint8_t> data, DataDirection direction,
                     ScsiCommandResult& result);
  std::string file_;
};

}  // namespace lumen::scsi
