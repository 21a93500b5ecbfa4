#include "camera/vendor_pages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace lumen::camera {

Cdb10 ModeSense10Cdb(std::uint8_t pageCode, std::uint16_t allocationLength) {
  Cdb10 cdb{};
  cdb[0] = kModeSense10;
  cdb[2] = pageCode & 0x3F;  // page control 00: current values
  cdb[7] = static_cast<std::uint8_t>(allocationLength >> 8);
  cdb[8] = static_cast<std::uint8_t>(allocationLength & 0xFF);
  return cdb;
}

Cdb10 ModeSelect10Cdb(std::uint16_t parameterListLength) {
  Cdb10 cdb{};
  cdb[0] = kModeSelect10;
  cdb[7] = static_cast<std::uint8_t>(parameterListLength >> 8);
  cdb[8] = static_cast<std::uint8_t>(parameterListLength & 0xFF);
  return cdb;
}

SCSI_ZMBUSBMODE_STD_DATA BuildUsbModePage(bool cameraMode, bool startupMode, bool memoryMode,
                                          bool powerDown, bool permanent, std::uint32_t delay) {
  SCSI_ZMBUSBMODE_STD_DATA page{};
  page.pageCode = kUsbModePageCode;
  page.pageLength = 7;
  page.modeFlags = static_cast<std::uint8_t>((permanent ? kPermanentBit : 0) |
                                             (cameraMode ? kCameraModeBit : 0) |
                                             (memoryMode ? kMemoryModeBit : 0) |
                                             (startupMode ? kStartupModeBit : 0));
  if (powerDown) {
    page.powerDown = 1;
    const std::uint32_t scaled = delay / 10;
    page.autoWakeup[0] = static_cast<std::uint8_t>(scaled >> 24);
    page.autoWakeup[1] = static_cast<std::uint8_t>(scaled >> 16);
    page.autoWakeup[2] = static_cast<std::uint8_t>(scaled >> 8);
    page.autoWakeup[3] = static_cast<std::uint8_t>(scaled);
  }
  return page;
}

SCSI_ZMBUSBMODE_STD_DATA BuildUsbModePage(const UsbModeRequestValues& v) {
  return BuildUsbModePage(v.cameraMode, v.startupMode, v.memoryMode, v.powerDown, v.permanent,
                          v.autowakeDelay);
}

UsbModeReport DecodeUsbModePage(const SCSI_ZMBUSBMODE_STD_DATA& page) {
  UsbModeReport r;
  r.supportsAutoPowerCycle = page.capabilities & kSupportsAutoPowerCycleBit;
  r.supportsVariableAutoWakeup = page.capabilities & kSupportsVariableAutoWakeupBit;
  r.isCompositeDevice = page.capabilities & kCompositeDeviceBit;
  r.cameraMode = page.modeFlags & kCameraModeBit;
  r.startupMode = page.modeFlags & kStartupModeBit;
  r.memoryMode = page.modeFlags & kMemoryModeBit;
  // Deliberately not the inverse of the writer: the device's bytes are reported as they sit.
  r.autoWakeupRaw = static_cast<std::uint32_t>(page.autoWakeup[0]) |
                    static_cast<std::uint32_t>(page.autoWakeup[1]) << 8 |
                    static_cast<std::uint32_t>(page.autoWakeup[2]) << 16 |
                    static_cast<std::uint32_t>(page.autoWakeup[3]) << 24;
  return r;
}

std::span<std::uint8_t> AsBytes(SCSI_ZMBUSBMODE_STD_DATA& page) {
  return {reinterpret_cast<std::uint8_t*>(&page), sizeof page};
}
std::span<const std::uint8_t> AsBytes(const SCSI_ZMBUSBMODE_STD_DATA& page) {
  return {reinterpret_cast<const std::uint8_t*>(&page), sizeof page};
}
std::span<std::uint8_t> AsBytes(SCSI_ZMBTIME_STD_DATA& page) {
  return {reinterpret_cast<std::uint8_t*>(&page), sizeof page};
}
std::span<const std::uint8_t> AsBytes(const SCSI_ZMBTIME_STD_DATA& page) {
  return {reinterpret_cast<const std::uint8_t*>(&page), sizeof page};
}

SCSI_ZMBUSBMODE_STD_DATA UsbModePageFromBytes(std::span<const std::uint8_t> bytes) {
  SCSI_ZMBUSBMODE_STD_DATA page{};
  std::memcpy(&page, bytes.data(), std::min(bytes.size(), sizeof page));
  return page;
}

SCSI_ZMBTIME_STD_DATA BuildTimePage(const std::tm& t) {
  SCSI_ZMBTIME_STD_DATA page{};
  page.pageCode = kTimePageCode;
  page.pageLength = 14;
  // Each text must fit a 9-character buffer, terminator included; one that does not (a year
  // past 9999) is a formatting failure and leaves zeros in its field.
  char date[32] = {};
  char time[32] = {};
  const int dateLength =
      std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  const int timeLength = std::snprintf(time, sizeof time, "%02d%02d%02d", t.tm_hour, t.tm_min,
                                       t.tm_sec);
  if (dateLength > 0 && dateLength <= 8)
    std::memcpy(page.date, date, std::min<std::size_t>(dateLength, sizeof page.date));
  if (timeLength > 0 && timeLength <= 8)
    std::memcpy(page.time, time, std::min<std::size_t>(timeLength, sizeof page.time));
  return page;
}

SCSI_ZMBTIME_STD_DATA BuildTimePageNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  // The C runtime's thread-safe form, its arguments the other way round.
  const bool converted = localtime_s(&local, &now) == 0;
#else
  const bool converted = localtime_r(&now, &local) != nullptr;
#endif
  if (!converted) {
    SCSI_ZMBTIME_STD_DATA page{};
    page.pageCode = kTimePageCode;
    page.pageLength = 14;
    return page;
  }
  return BuildTimePage(local);
}

std::optional<std::string> TimePageDigits(const SCSI_ZMBTIME_STD_DATA& page) {
  std::string digits(page.date, sizeof page.date);
  digits.append(page.time, sizeof page.time);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

std::size_t MacModeSenseSize(std::span<const std::uint8_t> header) {
  if (header.size() < 2) return 8;
  return (static_cast<std::size_t>(header[0]) << 8 | header[1]) + 8;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::basic_string<std::uint8_t>> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::basic_string<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace lumen::camera
