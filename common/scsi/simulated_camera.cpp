/*
 * Simulates the camera over a JSON state file. Each SimulatedCamera::Execute takes the file's lock
 * and reads the state. It then applies the fault switches in order (unplug countdown, time-out,
 * forced check condition), and otherwise lets Answer emulate MODE SENSE(10), MODE SELECT(10),
 * INQUIRY, TEST UNIT READY and START STOP UNIT. The state is written back only when something
 * changed. SetSimCameraField and SimCameraStateFromJson enforce the same bounds on model length,
 * page size, sense length and counts. Load, Store and Update each hold StateLock around their one
 * read or write.
 */
#include "common/scsi/simulated_camera.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "camera/maker.h"
#include "camera/vendor_pages.h"
#include "common/os/atomic_file.h"
#include "common/os/file_lock.h"

namespace lumen::scsi {
namespace {

using Json = nlohmann::ordered_json;
namespace cam = lumen::camera;

constexpr std::size_t kMaxModelLength = 255;  // the page length is one byte
constexpr std::size_t kMaxSenseLength = 252;  // what a sense buffer can carry
constexpr long kMaxCount = 1000000;
constexpr std::uint16_t kHostTimedOut = 0x03;  // DID_TIME_OUT

// Holds an exclusive lock on FILE.lock for its lifetime; the state file itself is replaced by
// rename, so it cannot carry the lock.
class StateLock {
 public:
  // The lock file sits beside FILE, so cam.json is guarded by cam.json.lock. Construction does not
  // fail; callers learn the outcome through Held.
  explicit StateLock(const std::string& file) : path_(file + ".lock"), lock_(path_, 0666) {}
  // Turns a lock that was not obtained into a Failure carrying the lock's error code. The message
  // tells a lock held by another process apart from any other error.
  Result<> Held() const {
    if (lock_.held()) return {};
    return Failure{lock_.error(),
                   path_ + (lock_.busy() ? std::string(": busy (another process holds the camera)")
                                         : ": " + std::string(std::strerror(lock_.error())))};
  }

 private:
  // Must stay declared before lock_: members are initialised in declaration order, and lock_ is
  // constructed from path_.
  std::string path_;
  os::ExclusiveFileLock lock_;
};

// The caller must already hold StateLock. Reads the whole file, parses it, and prefixes any error
// with the file name.
Result<SimCameraState> ReadUnlocked(const std::string& file) {
  // The name is UTF-8, as every path here is; Windows' narrow names would be the ANSI code page.
  const std::filesystem::path name(std::u8string(file.begin(), file.end()));
  std::ifstream in(name, std::ios::binary);
  if (!in) return Failure{errno, file + ": " + std::strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  auto state = SimCameraStateFromJson(text.str());
  if (!state.ok()) return Failure{state.code(), file + ": " + state.message()};
  return state;
}

// The caller must already hold StateLock. The content gets a trailing newline, and a failure
// message is rebuilt from the error code alone.
Result<> WriteUnlocked(const std::string& file, const SimCameraState& state) {
  Result<> result = os::ReplaceFileContent(file, SimCameraStateToJson(state) + "\n");
  if (!result.ok()) return Failure{result.code(), file + ": " + std::strerror(result.code())};
  return result;
}

// Accepts only the exact words true and false or the digits 1 and 0. On anything else, out is left
// untouched and false is returned.
bool ParseBool(const std::string& v, bool& out) {
  if (v == "true" || v == "1") return out = true, true;
  if (v == "false" || v == "0") return out = false, true;
  return false;
}

// Reads two bytes most significant first, so 0x01 0x00 gives 256. Every caller passes an offset
// whose second byte lies within the CDB lengths already checked.
std::uint16_t BigEndian16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// A page behind the 8-byte mode parameter header, whose first two bytes give the length of
// what follows them.
std::vector<std::uint8_t> WithModeHeader(std::uint8_t pageCode, const std::string& body) {
  // Example: with the 8-byte header, a 14-byte clock body gives a total of 24 bytes. Bytes 0 and 1
  // hold 22, byte 8 the page code, byte 9 the value 14, and bytes 10 to 23 the body.
  const std::size_t total = cam::kModeHeaderLength + 2 + body.size();
  std::vector<std::uint8_t> reply(total, 0);
  reply[0] = static_cast<std::uint8_t>((total - 2) >> 8);
  reply[1] = static_cast<std::uint8_t>(total - 2);
  reply[8] = pageCode;
  reply[9] = static_cast<std::uint8_t>(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) reply[10 + i] = static_cast<std::uint8_t>(body[i]);
  return reply;
}

std::vector<std::uint8_t> ModelPageReply(const SimCameraState& s) {
  // The model is first cut to 255 bytes so that the one-byte page length fits. With
  // modelPageLength set it is then cut or blank-padded, so "ZC-100" with length 10 gains four
  // blanks.
  std::string text = s.model.substr(0, kMaxModelLength);
  if (s.modelPageLength) text.resize(static_cast<std::size_t>(*s.modelPageLength), ' ');
  return WithModeHeader(cam::kModelPageCode, text);
}

std::vector<std::uint8_t> TimePageReply(const SimCameraState& s) {
  // Without a stored clock the page body is 14 zero bytes, the same length as the digits a MODE
  // SELECT stores.
  return WithModeHeader(cam::kTimePageCode, s.clock.value_or(std::string(14, '\0')));
}

std::vector<std::uint8_t> InquiryReply(const SimCameraState& s) {
  // Starts as 36 blanks, so the vendor, product and revision fields come out blank-padded.
  std::vector<std::uint8_t> r(36, ' ');
  r[0] = 0x05;  // CD/DVD peripheral, as the camera presents itself
  r[1] = 0x80;  // removable
  r[2] = 0x05;
  r[3] = 0x02;
  r[4] = 31;
  r[5] = r[6] = r[7] = 0;
  const std::string vendor = cam::kMakerVendorName;
  std::copy(vendor.begin(), vendor.end(), r.begin() + 8);
  // The product field is the first 16 bytes of the model, so "ZC-100" fills 6 of them and the
  // other 10 stay blank.
  const std::string product = s.model.substr(0, 16);
  std::copy(product.begin(), product.end(), r.begin() + 16);
  const std::string revision = "1.00";
  std::copy(revision.begin(), revision.end(), r.begin() + 32);
  return r;
}

// A CHECK CONDITION answer with 18 bytes of fixed-format sense; ok stays false and residual stays
// 0.
ScsiCommandResult Check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
  ScsiCommandResult r;
  r.scsiStatus = kStatusCheckCondition;
  r.sense = FixedSense(key, asc, ascq);
  return r;
}

// The sense is the stored hex decoded as it stands. If the hex does not decode, the result carries
// the status only, with no sense bytes.
ScsiCommandResult CheckWithSense(const std::string& hex) {
  ScsiCommandResult r;
  r.scsiStatus = kStatusCheckCondition;
  if (auto sense = cam::FromHex(hex)) r.sense.assign(sense->begin(), sense->end());
  return r;
}

// Sets only the host status, with the whole buffer reported as not transferred, so the caller sees
// a pass-through whose time-out ran out.
ScsiCommandResult TimedOut(std::size_t residual) {
  ScsiCommandResult r;
  r.hostStatus = kHostTimedOut;
  r.residual = static_cast<int>(residual);
  return r;
}

// Keeps the first `limit` bytes of what a data-in command transferred.
void CutShort(ScsiCommandResult& r, std::span<std::uint8_t> data, int limit) {
  // A negative residual counts as zero. Example: with a 100-byte buffer and residual 64, 36 bytes
  // were transferred. A limit of 20 keeps 20 of them, zeroes bytes 20 to 99 and reports residual
  // 80.
  const std::size_t transferred = data.size() - static_cast<std::size_t>(std::max(r.residual, 0));
  const std::size_t keep = std::min(transferred, static_cast<std::size_t>(limit));
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(keep), data.end(), 0);
  r.residual = static_cast<int>(data.size() - keep);
}

ScsiCommandResult Good() {
  ScsiCommandResult r;
  r.ok = true;
  return r;
}

// A failure before the device answered: systemError is set, every status stays zero, and the given
// residual is reported.
ScsiCommandResult HostError(int error, std::size_t residual) {
  ScsiCommandResult r;
  r.systemError = error;
  r.residual = static_cast<int>(residual);
  return r;
}

// Copies a reply into a data-in buffer, as much as both the allocation length and the buffer
// allow.
ScsiCommandResult Transfer(const std::vector<std::uint8_t>& reply, std::size_t allocation,
                           std::span<std::uint8_t> data) {
  // Example: a 17-byte mode page with allocation 255 and a 12-byte buffer copies 12 bytes,
  // residual 0. With a 64-byte buffer it copies 17, residual 47.
  const std::size_t n = std::min({reply.size(), allocation, data.size()});
  std::copy_n(reply.begin(), n, data.begin());
  ScsiCommandResult r = Good();
  r.residual = static_cast<int>(data.size() - n);
  return r;
}

// Applies a MODE SELECT parameter list; answers the command's status.
ScsiCommandResult ModeSelect(SimCameraState& s, std::span<const std::uint8_t> params) {
  // The raw list is recorded before any check, so refused and malformed lists also appear in
  // lastModeSelect.
  s.lastModeSelect = cam::ToHex(params);
  if (s.refuseSelect) return Check(kSenseIllegalRequest, 0x26);  // invalid field in param list
  if (params.size() < cam::kModeHeaderLength + 2) return Check(kSenseIllegalRequest, 0x1A);
  // The page code sits at byte 8, behind the 8-byte header, with its top two bits masked off.
  const std::uint8_t page = params[8] & 0x3F;
  if (page == cam::kUsbModePageCode) {
    if (params.size() < sizeof(cam::SCSI_ZMBUSBMODE_STD_DATA))
      return Check(kSenseIllegalRequest, 0x1A);  // parameter list length error
    // The device keeps its header and capability byte; the host sets mode, power and delay.
    std::copy(params.begin() + 10, params.begin() + 16, s.modePage.begin() + 10);
    return Good();
  }
  if (page == cam::kTimePageCode) {
    if (params.size() < sizeof(cam::SCSI_ZMBTIME_STD_DATA))
      return Check(kSenseIllegalRequest, 0x1A);
    cam::SCSI_ZMBTIME_STD_DATA time{};
    // The first sizeof(time) bytes are copied into a zeroed struct; any bytes beyond it are
    // ignored.
    std::memcpy(&time, params.data(), sizeof time);
    auto digits = cam::TimePageDigits(time);
    // A time page that yields no digits is refused as an invalid field, and the stored clock keeps
    // its old value.
    if (!digits) return Check(kSenseIllegalRequest, 0x26);
    s.clock = *digits;
    return Good();
  }
  // Any other page is refused. lastModeSelect has still been updated, so Answer reports a state
  // change for every MODE SELECT it passes here.
  return Check(kSenseIllegalRequest, 0x26);
}

}  // namespace

// Validates the textual value for KEY before storing it, so on any failure s is left unchanged.
// For the optional fields, "null" or an empty value clears them.
Result<> SetSimCameraField(SimCameraState& s, const std::string& key,
                                             const std::string& value) {
  bool flag = false;
  if (key == "model") {
    if (value.size() > kMaxModelLength) return Failure{EINVAL, "model: at most 255 bytes"};
    s.model = value;
  } else if (key == "caps") {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-zero octal. "-1" wraps to a huge value and is
    // refused by the 0xFF bound. The result lands in byte 16 of the mode page.
    const unsigned long caps = std::strtoul(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || errno != 0 || caps > 0xFF)
      return Failure{EINVAL, "caps: a number from 0 to 255 (decimal or 0x hex)"};
    s.modePage[16] = static_cast<std::uint8_t>(caps);
  } else if (key == "modePage" || key == "mode") {
    auto bytes = cam::FromHex(value);
    // Replaces the whole page, header included; comparing against modePage.size() is what enforces
    // the 17 bytes the message names.
    if (!bytes || bytes->size() != s.modePage.size()) return Failure{EINVAL, key + ": 17 bytes as 34 hex digits"};
    std::copy(bytes->begin(), bytes->end(), s.modePage.begin());
  } else if (key == "modelPageLength") {
    if (value == "null" || value.empty()) {
      s.modelPageLength.reset();
    } else {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // The whole text must be consumed, so "12x" is refused.
      if (*end != '\0' || n < 0 || n > 255) return Failure{EINVAL, "modelPageLength: 0 to 255, or null"};
      s.modelPageLength = static_cast<int>(n);
    }
  } else if (key == "checkCondition") {
    if (value == "null" || value.empty()) {
      s.checkCondition.reset();
    } else {
      auto bytes = cam::FromHex(value);
      if (!bytes || bytes->empty() || bytes->size() > kMaxSenseLength)
        return Failure{EINVAL, "checkCondition: 1 to 252 sense bytes as hex digits, or null"};
      // Stored re-encoded through ToHex rather than as typed.
      s.checkCondition = cam::ToHex(*bytes);
    }
  } else if (key == "commandsLeft" || key == "shortReply") {
    // One reference serves both optional counts, so they share the parsing and the 0 to 1000000
    // bound.
    auto& field = key == "commandsLeft" ? s.commandsLeft : s.shortReply;
    if (value == "null" || value.empty()) {
      field.reset();
    } else {
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || errno != 0 || n < 0 || n > kMaxCount)
        return Failure{EINVAL, key + ": 0 to 1000000, or null"};
      field = static_cast<int>(n);
    }
  } else if (key == "failSense" || key == "refuseSelect" || key == "timeOut" || key == "mounted" ||
             key == "ejected" || key == "refuseUnmount") {
    if (!ParseBool(value, flag)) return Failure{EINVAL, key + ": true or false"};
    (key == "failSense" ? s.failSense
     : key == "refuseSelect" ? s.refuseSelect
     : key == "timeOut" ? s.timeOut
     : key == "refuseUnmount" ? s.refuseUnmount
     : key == "mounted" ? s.mounted
                        : s.ejected) = flag;
  } else if (key == "clock" || key == "lastModeSelect") {
    // Only "null" is accepted here, not an empty value as for the other optionals; nothing else in
    // this file sets these two fields apart from the emulated commands and the JSON loader.
    if (value != "null") return Failure{EINVAL, key + ": only null (to forget it) can be set"};
    (key == "clock" ? s.clock : s.lastModeSelect).reset();
  } else {
    return Failure{EINVAL, "unknown key " + key};
  }
  return {};
}

// Every field is written, absent optionals as JSON null, in insertion order because ordered_json
// keeps it. Invalid UTF-8 in a string is replaced rather than throwing.
std::string SimCameraStateToJson(const SimCameraState& s) {
  Json j;
  j["model"] = s.model;
  j["modePage"] = cam::ToHex(s.modePage);
  j["lastModeSelect"] = s.lastModeSelect ? Json(*s.lastModeSelect) : Json(nullptr);
  j["clock"] = s.clock ? Json(*s.clock) : Json(nullptr);
  j["mounted"] = s.mounted;
  j["ejected"] = s.ejected;
  j["failSense"] = s.failSense;
  j["refuseSelect"] = s.refuseSelect;
  j["refuseUnmount"] = s.refuseUnmount;
  j["modelPageLength"] = s.modelPageLength ? Json(*s.modelPageLength) : Json(nullptr);
  j["checkCondition"] = s.checkCondition ? Json(*s.checkCondition) : Json(nullptr);
  j["timeOut"] = s.timeOut;
  j["commandsLeft"] = s.commandsLeft ? Json(*s.commandsLeft) : Json(nullptr);
  j["shortReply"] = s.shortReply ? Json(*s.shortReply) : Json(nullptr);
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SimCameraState> SimCameraStateFromJson(const std::string& text) {
  auto fail = [](const std::string& why) -> Result<SimCameraState> {
    return Failure{EINVAL, why};
  };
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a simulated camera (bad JSON)");
  SimCameraState s;
  // Each helper keeps the default when the key is absent and returns false only for a present
  // value of the wrong type; optional_text also treats null as absent.
  auto text_of = [&](const char* key, std::string& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    if (!j.contains(key) || j[key].is_null()) return out.reset(), true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    if (!j.contains(key)) return true;
    if (!j[key].is_boolean()) return false;
    out = j[key].get<bool>();
    return true;
  };
  // modeHex starts as the default page in hex, so a file without "modePage" decodes back to the
  // default bytes.
  std::string modeHex = cam::ToHex(s.modePage);
  if (!text_of("model", s.model) || s.model.size() > kMaxModelLength)
    return fail("\"model\" must be a string of at most 255 bytes");
  if (!text_of("modePage", modeHex)) return fail("\"modePage\" must be a hex string");
  auto mode = cam::FromHex(modeHex);
  if (!mode || mode->size() != s.modePage.size())
    return fail("\"modePage\" must be 17 bytes as 34 hex digits");
  std::copy(mode->begin(), mode->end(), s.modePage.begin());
  if (!optional_text("lastModeSelect", s.lastModeSelect))
    return fail("\"lastModeSelect\" must be a hex string or null");
  if (!optional_text("clock", s.clock)) return fail("\"clock\" must be a string or null");
  if (!flag("mounted", s.mounted) || !flag("ejected", s.ejected) ||
      !flag("failSense", s.failSense) || !flag("refuseSelect", s.refuseSelect) ||
      !flag("refuseUnmount", s.refuseUnmount))
    return fail(
        "\"mounted\", \"ejected\", \"failSense\", \"refuseSelect\" and \"refuseUnmount\" "
        "are booleans");
  if (j.contains("modelPageLength") && !j["modelPageLength"].is_null()) {
    const auto& n = j["modelPageLength"];
    // The value is bounded as a long long before get<int>, so an oversized integer is refused
    // rather than narrowed.
    if (!n.is_number_integer() || n.get<long long>() < 0 || n.get<long long>() > 255)
      return fail("\"modelPageLength\" must be 0 to 255 or null");
    s.modelPageLength = n.get<int>();
  }
  if (!optional_text("checkCondition", s.checkCondition))
    return fail("\"checkCondition\" must be a hex string or null");
  // The text is kept as read, but it must decode to 1 to 252 bytes, the same bound
  // SetSimCameraField applies.
  if (s.checkCondition) {
    auto sense = cam::FromHex(*s.checkCondition);
    if (!sense || sense->empty() || sense->size() > kMaxSenseLength)
      return fail("\"checkCondition\" must be 1 to 252 sense bytes as hex digits or null");
  }
  if (!flag("timeOut", s.timeOut)) return fail("\"timeOut\" is a boolean");
  // The two counts share one bound. An absent key or null leaves the count unset, which means no
  // countdown or no trimming.
  for (const char* key : {"commandsLeft", "shortReply"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    const auto& n = j[key];
    if (!n.is_number_integer() || n.get<long long>() < 0 || n.get<long long>() > kMaxCount)
      return fail(std::string("\"") + key + "\" must be 0 to 1000000 or null");
    (std::string(key) == "commandsLeft" ? s.commandsLeft : s.shortReply) = n.get<int>();
  }
  return s;
}

// The lock is released on return, so a read-modify-write must go through UpdateSimCamera rather
// than Load followed by Store.
Result<SimCameraState> LoadSimCamera(const std::string& file) {
  StateLock lock(file);
  if (Result<> held = lock.Held(); !held.ok()) return Result<SimCameraState>::FailureOf(held);
  return ReadUnlocked(file);
}

Result<> StoreSimCamera(const std::string& file, const SimCameraState& state) {
  StateLock lock(file);
  if (Result<> held = lock.Held(); !held.ok()) return held;
  return WriteUnlocked(file, state);
}

Result<> UpdateSimCamera(const std::string& file,
                         const std::function<bool(SimCameraState&)>& edit) {
  StateLock lock(file);
  if (Result<> held = lock.Held(); !held.ok()) return held;
  // The read and the write happen under one lock, so commands from several processes each see the
  // countdown left by the previous one.
  auto state = ReadUnlocked(file);
  if (!state.ok()) return Result<>::FailureOf(state);
  if (!edit(*state)) return {};  // nothing changed: leave the file alone
  return WriteUnlocked(file, *state);
}

Result<> UnmountSimCamera(const std::string& file) {
  bool busy = false;
  // The edit only records busy and reports no change, so a refused or already-unmounted camera
  // leaves the file untouched.
  Result<> reached = UpdateSimCamera(file, [&](SimCameraState& s) {
    if (!s.mounted) return false;
    if (s.refuseUnmount) {
      busy = true;
      return false;
    }
    s.mounted = false;
    return true;
  });
  // Any lock, read or write failure becomes ENODEV, keeping the underlying message.
  if (!reached.ok()) return Failure{ENODEV, reached.message()};
  if (busy) return Failure{EBUSY, "the simulated camera's volume is busy"};
  return {};
}

// Only checks that the file loads now and that the countdown is not exhausted. Nothing is held
// open; each Execute reloads the file.
OpenedTransport SimulatedCamera::Open(const std::string& file) {
  auto state = LoadSimCamera(file);
  if (!state.ok()) return Failure{ENODEV, "simulated camera " + state.message()};
  // A commandsLeft of 0 means unplugged, while an unset commandsLeft means there is no countdown
  // at all.
  if (state->commandsLeft == 0) return Failure{ENODEV, "simulated camera " + file + ": unplugged"};
  return std::unique_ptr<ScsiTransport>(new SimulatedCamera(file));
}

ScsiCommandResult SimulatedCamera::Execute(std::span<const std::uint8_t> cdb,
                                           std::span<std::uint8_t> data, DataDirection direction,
                                           std::chrono::milliseconds /*timeout*/) {
  // A bad CDB length is refused before the file is touched, so it is neither counted nor recorded.
  if (cdb.size() < 6 || cdb.size() > 16) return HostError(EINVAL, data.size());
  if (direction == DataDirection::kIn) std::fill(data.begin(), data.end(), 0);
  // Dropping the span for kNone makes the residual of such commands 0.
  if (direction == DataDirection::kNone) data = {};

  ScsiCommandResult result;
  const Result<> reached = UpdateSimCamera(
      file_,
      [&](SimCameraState& s) {
        // counted makes a consumed countdown step get written back even when the answer itself
        // changed nothing.
        bool counted = false;
        if (s.commandsLeft) {
          // At 0 the command fails with ENODEV and, by returning false, leaves the file as it is.
          // Example: commandsLeft 1 lets one command through and stores 0, and the next command
          // fails.
          if (*s.commandsLeft == 0) {
            result = HostError(ENODEV, data.size());
            return false;
          }
          --*s.commandsLeft;
          counted = true;
        }
        // Faults apply in this order: countdown, time-out, forced sense, then the normal answer. A
        // timed-out or forced command still uses up a countdown step.
        if (s.timeOut) {
          result = TimedOut(data.size());
          return counted;
        }
        if (s.checkCondition) {
          result = CheckWithSense(*s.checkCondition);
          return counted;
        }
        const bool changed = Answer(s, cdb, data, direction, result);
        // The trim applies after Answer and only to data-in commands. For example, a 17-byte mode
        // page with shortReply 5 keeps 5 bytes and reports the rest as residual.
        if (s.shortReply && direction == DataDirection::kIn) CutShort(result, data, *s.shortReply);
        return changed || counted;
      });
  // If the lock or the file cannot be used, the command looks like a device that has gone away.
  if (!reached.ok()) return HostError(ENODEV, data.size());
  return result;
}

// One command as a healthy camera answers it; true when the state changed.
bool SimulatedCamera::Answer(SimCameraState& s, std::span<const std::uint8_t> cdb,
                             std::span<std::uint8_t> data, DataDirection direction,
                             ScsiCommandResult& result) {
  // MODE SENSE(10) and MODE SELECT(10) match only CDBs of at least 10 bytes, because their lengths
  // sit in bytes 7 and 8. A shorter CDB with the same opcode falls through to the invalid-opcode
  // answer.
  const std::uint8_t op = cdb[0];
  const bool tenByte = cdb.size() >= 10;
  if (op == cam::kModeSense10 && tenByte) {
    if (direction == DataDirection::kOut) {
      result = HostError(EINVAL, data.size());
      return false;
    }
    if (s.failSense) {
      result = Check(kSenseHardwareError, 0x44);  // internal target failure
      return false;
    }
    const std::uint8_t page = cdb[2] & 0x3F;
    // Example: bytes 7 and 8 of 0x00 0xFF allow 255 bytes.
    const std::size_t allocation = BigEndian16(cdb, 7);
    if (page == cam::kUsbModePageCode) {
      // The stored page already contains its header, so it is sent as it stands, unlike the model
      // and time pages that WithModeHeader builds.
      result = Transfer({s.modePage.begin(), s.modePage.end()}, allocation, data);
    } else if (page == cam::kModelPageCode) {
      result = Transfer(ModelPageReply(s), allocation, data);
    } else if (page == cam::kTimePageCode) {
      result = Transfer(TimePageReply(s), allocation, data);
    } else {
      result = Check(kSenseIllegalRequest, 0x24);  // invalid field in CDB
    }
    return false;
  }
  if (op == cam::kModeSelect10 && tenByte) {
    const std::size_t length = BigEndian16(cdb, 7);
    // A list longer than the buffer is refused. A shorter one is taken from the start of the
    // buffer and the rest is reported as residual, so 24 of 32 bytes gives residual 8.
    if (direction != DataDirection::kOut || length > data.size()) {
      result = HostError(EINVAL, data.size());
      return false;
    }
    result = ModeSelect(s, data.first(length));
    result.residual = static_cast<int>(data.size() - length);
    // True even for refused lists, because ModeSelect has already recorded lastModeSelect.
    return true;
  }
  if (op == 0x12 && direction == DataDirection::kIn) {  // INQUIRY
    // With EVPD (bit 0 of byte 1) set, a vital product data page is requested, and the simulation
    // answers that as an invalid CDB field.
    if (cdb[1] & 0x01) {
      result = Check(kSenseIllegalRequest, 0x24);
      return false;
    }
    // INQUIRY's allocation length is in bytes 3 and 4.
    result = Transfer(InquiryReply(s), BigEndian16(cdb, 3), data);
    return false;
  }
  if (op == 0x00) {  // TEST UNIT READY
    // Neither changes state: an ejected tray reports not ready, anything else is good.
    result = s.ejected ? Check(kSenseNotReady, 0x3A) : Good();
    return false;
  }
  if (op == 0x1B) {  // START STOP UNIT: LoEj with Start clear opens the tray
    // In byte 4, bit 1 is LoEj and bit 0 is Start. Without LoEj nothing changes and the file is
    // not rewritten. Ejecting also unmounts, but loading does not remount.
    const bool loadEject = cdb[4] & 0x02;
    const bool start = cdb[4] & 0x01;
    result = Good();
    if (!loadEject) return false;
    s.ejected = !start;
    if (s.ejected) s.mounted = false;
    return true;
  }
  result = Check(kSenseIllegalRequest, 0x20);  // invalid command operation code
  return false;
}

}  // namespace lumen::scsi
