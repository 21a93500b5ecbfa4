/*
 * Drives one camera over SCSI. Vendor pages are read with a two-step mode sense (the header for
 * the length, then the full page) and written with a mode select under exclusive access. The USB
 * mode and time pages are converted to and from dictionaries and dates. setUSBModeDictionary reads
 * before it writes so it can return the device's capability byte, model() caches the first
 * successful read, and ejectTray relies on the flag unmountMedia records.
 */
#include "mac/camera/zemba_msc_device.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "camera/model_string.h"
#include "mac/bridge/debug_logging.h"
#include "mac/bridge/internal_failure.h"
#include "mac/sys/disk_unmount.h"
#include "mac/sys/system_log.h"
#include "mac/sys/user_defaults.h"

namespace lumen::mac {
namespace {

namespace cam = lumen::camera;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 511 characters is truncated by vsnprintf.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

bool BoolFor(const Dictionary& d, const char* key) {
  const Value* v = d.Find(key);
  return v && v->BoolValue();
}

// The platform's unsignedIntValue: numbers truncated to 32 bits, strings by their leading
// decimal digits, booleans 1 or 0.
std::uint32_t UnsignedFor(const Dictionary& d, const char* key) {
  const Value* v = d.Find(key);
  if (!v) return 0;
  switch (v->kind()) {
    case Value::Kind::kBoolean: return v->AsBoolean() ? 1 : 0;
    // Integers wrap modulo 2^32, so -1 becomes 4294967295.
    case Value::Kind::kInteger: return static_cast<std::uint32_t>(v->AsInteger());
    case Value::Kind::kReal:
    case Value::Kind::kDecimal: {
      const double x = v->kind() == Value::Kind::kReal ? v->AsReal() : v->AsDecimal().ToDouble();
      if (!std::isfinite(x)) return 0;
      const double t = std::trunc(x);
      // The range check keeps the int64 conversion defined. 3.9 gives 3, while -2.5 truncates to
      // -2 and wraps to 4294967294.
      if (t >= -9.2e18 && t <= 9.2e18) return static_cast<std::uint32_t>(static_cast<std::int64_t>(t));
      return 0;
    }
    // strtoll reads only leading digits: "12abc" gives 12, and text without digits gives 0.
    case Value::Kind::kString: return static_cast<std::uint32_t>(std::strtoll(v->AsString().c_str(), nullptr, 10));
    default: return 0;
  }
}

// Uses local time with a numeric UTC offset, for setDateTime's log line.
std::string DateDescription(std::chrono::system_clock::time_point date) {
  const std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

}  // namespace

cam::SCSI_ZMBUSBMODE_STD_DATA smartFinderUSBModePage(const Dictionary& d) {
  cam::UsbModeRequestValues values;
  values.cameraMode = BoolFor(d, cam::kKeyCameraMode);
  values.startupMode = BoolFor(d, cam::kKeyStartupMode);
  values.memoryMode = BoolFor(d, cam::kKeyMemoryMode);
  values.powerDown = BoolFor(d, cam::kKeyPowerDown);
  values.permanent = BoolFor(d, cam::kKeyPermanent);
  values.autowakeDelay = UnsignedFor(d, cam::kKeyAutowakeDelay);
  return cam::BuildUsbModePage(values);
}

ZembaMSCDevice::ZembaMSCDevice(RegistryDevice device, RegistryRoots roots, std::string modelString,
                               std::string guid)
    : _scsi(std::move(device)), _roots(std::move(roots)),
      _massStorageModel(std::move(modelString)), _guid(std::move(guid)) {
  // Require fails on an empty model string or guid; the registry device and roots are not checked.
  Require(!_massStorageModel.empty(), "modelString != nil");
  Require(!_guid.empty(), "guid != nil");
}

IOReturn ZembaMSCDevice::_modeSensePageCode(std::uint8_t pageCode,
                                            std::vector<std::uint8_t>& buffer, std::size_t* size) {
  buffer.clear();
  std::uint8_t header[cam::kModeHeaderLength] = {};
  // 0xFF is not GOOD, so if the call leaves the status untouched it still counts as failed.
  std::uint8_t status = 0xFF;
  std::size_t transferred = 0;
  IOReturn err = _scsi.ModeSense10(pageCode, header, &status, &transferred);
  if (err != kIOReturnSuccess) {
    NSLog(Format("ModeSense10 failed err = 0x%08x\n", static_cast<unsigned>(err)));
    return err;
  }
  if (status != kSCSITaskStatus_GOOD) {
    NSLog(Format("ModeSense10 task status %x", status));
    return kIOReturnError;
  }
  // Without the two length bytes there is no page length to trust.
  if (transferred < 2) {
    NSLog(Format("ModeSense10 header cut short: %zu bytes", transferred));
    return kIOReturnError;
  }
  *size = cam::MacModeSenseSize(header);
  buffer.assign(*size, 0);
  err = _scsi.ModeSense10(pageCode, buffer, &status, &transferred);
  if (err != kIOReturnSuccess) {
    std::printf("ModeSense10 failed err = 0x%08x\n", static_cast<unsigned>(err));
    std::fflush(stdout);
    buffer.clear();
    return err;
  }
  if (status != kSCSITaskStatus_GOOD) {
    NSLog(Format("ModeSense10 task status %x", status));
    buffer.clear();
    return kIOReturnError;
  }
  // The page is the mode data length plus its own two bytes; a reply stopping short of that
  // would be read as zeros the device never sent.
  const std::size_t pageBytes = std::min(*size, *size - cam::kModeHeaderLength + 2);
  if (transferred < pageBytes) {
    NSLog(Format("ModeSense10 reply cut short: %zu of %zu bytes", transferred, pageBytes));
    // *size keeps the computed length even though the buffer is emptied.
    buffer.clear();
    return kIOReturnError;
  }
  return kIOReturnSuccess;
}

bool ZembaMSCDevice::_modeSenseTestPageCode(std::uint8_t pageCode, std::size_t* pageLength) {
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
  if (_modeSensePageCode(pageCode, buffer, &size) != kIOReturnSuccess) return false;
  // pageLength is written only when the read returned more than the header and at least ten bytes;
  // otherwise it keeps its previous value.
  if (pageLength && size > cam::kModeHeaderLength && buffer.size() > 9) *pageLength = buffer[9];
  return true;
}

bool ZembaMSCDevice::_modeSelectPage(std::span<std::uint8_t> pageBuffer) {
  Require(!pageBuffer.empty(), "pageBuffer");
  // Exclusive access is taken before the command and released after it on every path past this
  // point, whatever the outcome.
  if (_scsi.ObtainExclusiveAccess() != kIOReturnSuccess) {
    NSLog("ObtainExclusiveAccess failed");
    return false;
  }
  const auto cdb = cam::ModeSelect10Cdb(static_cast<std::uint16_t>(pageBuffer.size()));
  std::uint8_t status = 0xFF;
  // Preset to in-process, so a response left unset falls into the final not-complete branch.
  SCSIServiceResponse response = kSCSIServiceResponse_Request_In_Process;
  bool ok = false;
  // The task status is checked only for TASK_COMPLETE; LINK_COMMAND_COMPLETE and FUNCTION_COMPLETE
  // count as success without reading it.
  IOReturn err = _scsi.ExecuteTaskSync(cdb, pageBuffer, cam::kMacCommandTimeout, &status, &response);
  if (err != kIOReturnSuccess) {
    NSLog(Format("_modeSelectPage ExecuteTaskSync failed err = 0x%08x\n", static_cast<unsigned>(err)));
  } else if (response == kSCSIServiceResponse_TASK_COMPLETE && status != kSCSITaskStatus_GOOD) {
    NSLog(Format("SCSI task status:%0X", status));
    NSLog("_modeSelectPage taskStatus is not good.");
  } else if (response == kSCSIServiceResponse_TASK_COMPLETE) {
    ok = true;
  } else if (response == kSCSIServiceResponse_LINK_COMMAND_COMPLETE) {
    NSLog("SCSIServiceResponse = kSCSIServiceResponse_LINK_COMMAND_COMPLETE");
    ok = true;
  } else if (response == kSCSIServiceResponse_FUNCTION_COMPLETE) {
    NSLog("SCSIServiceResponse = kSCSIServiceResponse_FUNCTION_COMPLETE");
    ok = true;
  } else {
    if (response == kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE)
      NSLog("SCSIServiceResponse = kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE");
    else
      NSLog(Format("SCSIServiceResponse = %d", static_cast<int>(response)));
    NSLog(Format("serviceResponse says task not complete: response = %d", static_cast<int>(response)));
  }
  // A failed release never changes the result, and it is logged only when the select itself
  // failed.
  if (_scsi.ReleaseExclusiveAccess() != kIOReturnSuccess && !ok)
    NSLog(Format("ReleaseExclusiveAccess failed err = 0x%08x\n", static_cast<unsigned>(kIOReturnError)));
  return ok;
}

std::optional<Dictionary> ZembaMSCDevice::usbModeDictionary() {
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
  // Reads of 16 bytes or fewer give nothing; byte 16 is the one setUSBModeDictionary copies into
  // the capability field.
  if (_modeSensePageCode(cam::kUsbModePageCode, buffer, &size) != kIOReturnSuccess ||
      size <= 16)
    return std::nullopt;
  const cam::UsbModeReport report = cam::DecodeUsbModePage(cam::UsbModePageFromBytes(buffer));
  Dictionary d;
  // The user default replaces the device's bit with whatever object it holds.
  if (auto override = UserDefaults::Standard().ObjectForKey("OverrideSupportAutoRestart"))
    d.Set(cam::kKeySupportsAutoPowerCycle, *override);
  else
    d.Set(cam::kKeySupportsAutoPowerCycle, report.supportsAutoPowerCycle);
  d.Set(cam::kKeySupportsVariableAutoWakeup, report.supportsVariableAutoWakeup);
  d.Set(cam::kKeyIsCompositeDevice, report.isCompositeDevice);
  d.Set(cam::kKeyCameraMode, report.cameraMode);
  d.Set(cam::kKeyStartupMode, report.startupMode);
  d.Set(cam::kKeyMemoryMode, report.memoryMode);
  d.Set(cam::kKeyAutoWakeup, static_cast<std::int64_t>(report.AutoWakeupUnsigned()));
  return d;
}

bool ZembaMSCDevice::setUSBModeDictionary(const Dictionary& dictionary) {
  MLog("setUSBModeDictionary");
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
  bool ok = false;
  // The read serves only to learn the current capability byte; when it fails, nothing is written.
  if (_modeSensePageCode(cam::kUsbModePageCode, buffer, &size) == kIOReturnSuccess) {
    // Keys missing from the request dictionary become false or 0 in the written page, not the
    // device's current values.
    cam::SCSI_ZMBUSBMODE_STD_DATA page = smartFinderUSBModePage(dictionary);
    // The capability byte is the device's to report; what we send back is what it said.
    page.capabilities = buffer.size() > 16 ? buffer[16] : 0;
    auto bytes = cam::AsBytes(page);
    // After a short read, the capability byte written is 0.
    ok = _modeSelectPage(bytes);
  }
  if (!ok) NSLog("Could not set USB mode.");
  return ok;
}

bool ZembaMSCDevice::setDateTime(std::chrono::system_clock::time_point date) {
  bool ok = false;
  // The time page is only checked for existence; its contents are unused, and a device without one
  // gets no write.
  if (_modeSenseTestPageCode(cam::kTimePageCode, nullptr)) {
    // The page carries local wall-clock time for `date`, not UTC.
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&t, &local);
    cam::SCSI_ZMBTIME_STD_DATA page = cam::BuildTimePage(local);
    if (IsMLogEnabled()) MLog("Setting date: " + cam::TimePageDigits(page).value_or(""));
    auto bytes = cam::AsBytes(page);
    ok = _modeSelectPage(bytes);
  }
  // Both success and failure go to the system log.
  NSLog(ok ? "Set date to " + DateDescription(date) : std::string("Could not set date"));
  return ok;
}

int ZembaMSCDevice::unmountAllPartitions() {
  std::string detail;
  // kUnmountLimit (20 seconds) is passed on as 20000 milliseconds.
  const int result =
      UnmountDevice(_scsi.device(), _roots, std::chrono::milliseconds(kUnmountLimit), &detail);
  if (result != 0 && !detail.empty()) NSLog(detail);
  if (IsMLogEnabled()) MLog(Format("returning result = %d", result));
  return result;
}

int ZembaMSCDevice::unmountMedia() {
  // A simulated camera file still goes through the unmount even without a block node.
  const RegistryDevice& d = _scsi.device();
  // A disk without a block node has nothing to unmount.
  const int result = d.blockNames.empty() && !d.simulatedCameraFile ? 0 : unmountAllPartitions();
  // Set on every call, so a later failed unmount clears an earlier success and makes ejectTray try
  // again.
  _isUnmounted = result == 0;
  return result;
}

bool ZembaMSCDevice::ejectTray() {
  MLog("Ejecting...");
  // The unmount's result is ignored, and the tray is opened even if it failed.
  if (!_isUnmounted) unmountMedia();
  const IOReturn err = _scsi.SetTrayState(true);
  if (err != kIOReturnSuccess) {
    NSLog(Format("SetTrayState failed %x", static_cast<unsigned>(err)));
    MLog("Ejecting failed");
    return false;
  }
  MLog("Ejecting succeeded");
  return true;
}

void ZembaMSCDevice::_getModelString() {
  std::vector<std::uint8_t> buffer;
  std::size_t size = 0;
  // On failure _model stays empty, so the next model() call reads the device again.
  if (_modeSensePageCode(cam::kModelPageCode, buffer, &size) != kIOReturnSuccess) return;
  auto model = cam::MacModelFromPage(buffer, size);
  if (!model) {
    NSLog("Mode sense data looks too short to contain model string.");
    return;
  }
  _model = *model;
}

std::optional<std::string> ZembaMSCDevice::model() {
  // Once a read succeeds, the text is cached and the device is not asked again.
  if (!_model) _getModelString();
  return _model;
}

}  // namespace lumen::mac
