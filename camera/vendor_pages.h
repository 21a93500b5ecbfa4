#pragma once
// The camera's three vendor mode pages and the two commands that carry them. This is the one
// definition of their bytes: the Windows flavour, the Mac flavour and voldrop all build on it.
// Pure code: nothing here performs I/O.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumen::camera {

inline constexpr std::uint8_t kModeSense10 = 0x5A;
inline constexpr std::uint8_t kModeSelect10 = 0x55;

inline constexpr std::uint8_t kUsbModePageCode = 0x25;
inline constexpr std::uint8_t kModelPageCode = 0x26;
inline constexpr std::uint8_t kTimePageCode = 0x29;

// Every page travels behind the 8-byte mode parameter header of the 10-byte commands.
inline constexpr std::size_t kModeHeaderLength = 8;

// The two flavours wait very differently for the camera: the Windows pass-through counts its
// 6000 in seconds, the Mac SCSI task in milliseconds.
inline constexpr std::chrono::milliseconds kWindowsCommandTimeout = std::chrono::seconds(6000);
inline constexpr std::chrono::milliseconds kMacCommandTimeout = std::chrono::milliseconds(6000);

using Cdb10 = std::array<std::uint8_t, 10>;

// MODE SENSE(10), current values, block descriptors allowed; data-in.
Cdb10 ModeSense10Cdb(std::uint8_t pageCode, std::uint16_t allocationLength);
// MODE SELECT(10), PF and SP clear; the parameter list (header included) goes out.
Cdb10 ModeSelect10Cdb(std::uint16_t parameterListLength);

// USB mode page record, byte-packed, as it travels (header included).
struct SCSI_ZMBUSBMODE_STD_DATA {
  std::uint8_t header[8];
  std::uint8_t pageCode;
  std::uint8_t pageLength;
  std::uint8_t modeFlags;
  std::uint8_t powerDown;
  std::uint8_t autoWakeup[4];  // written big-endian and scaled, read little-endian and raw
  std::uint8_t capabilities;
};
static_assert(sizeof(SCSI_ZMBUSBMODE_STD_DATA) == 17);

// Time page record: fourteen ASCII digits, date then time, no terminator.
struct SCSI_ZMBTIME_STD_DATA {
  std::uint8_t header[8];
  std::uint8_t pageCode;
  std::uint8_t pageLength;
  char date[8];  // yyyyMMdd
  char time[6];  // HHmmss, 24-hour
};
static_assert(sizeof(SCSI_ZMBTIME_STD_DATA) == 24);

// Mode flag bits of byte 10.
inline constexpr std::uint8_t kStartupModeBit = 0x01;
inline constexpr std::uint8_t kMemoryModeBit = 0x02;
inline constexpr std::uint8_t kCameraModeBit = 0x04;
inline constexpr std::uint8_t kPermanentBit = 0x80;
// Capability bits of byte 16, reported by the device.
inline constexpr std::uint8_t kSupportsAutoPowerCycleBit = 0x01;
inline constexpr std::uint8_t kSupportsVariableAutoWakeupBit = 0x02;
inline constexpr std::uint8_t kCompositeDeviceBit = 0x04;

// The keys of the USB mode document (in the Windows document's order) and of a mode request.
inline constexpr const char* kKeySupportsAutoPowerCycle = "supportsAutoPowerCycle";
inline constexpr const char* kKeySupportsVariableAutoWakeup = "supportsVariableAutoWakeup";
inline constexpr const char* kKeyIsCompositeDevice = "isCompositeDevice";
inline constexpr const char* kKeyCameraMode = "cameraMode";
inline constexpr const char* kKeyStartupMode = "startupMode";
inline constexpr const char* kKeyMemoryMode = "memoryMode";
inline constexpr const char* kKeyAutoWakeup = "autoWakeup";
inline constexpr const char* kKeyPowerDown = "powerDown";
inline constexpr const char* kKeyPermanent = "permanent";
inline constexpr const char* kKeyAutowakeDelay = "autowakeDelay";

// What a page to write is built from. The Windows route sets exactly one mode flag; the Mac
// dictionary form lets any combination through.
struct UsbModeRequestValues {
  bool cameraMode = false;
  bool startupMode = false;
  bool memoryMode = false;
  bool powerDown = false;
  bool permanent = false;
  std::uint32_t autowakeDelay = 0;  // as requested; the page carries it divided by ten
};

// Header and capability byte zero; the delay only with power down.
SCSI_ZMBUSBMODE_STD_DATA BuildUsbModePage(bool cameraMode, bool startupMode, bool memoryMode,
                                          bool powerDown, bool permanent, std::uint32_t delay);
SCSI_ZMBUSBMODE_STD_DATA BuildUsbModePage(const UsbModeRequestValues& values);

// A page that was read, decoded into the document's members. The device's capability bit for
// auto power cycle is reported as is; the flavours apply their own overrides on top.
struct UsbModeReport {
  bool supportsAutoPowerCycle = false;
  bool supportsVariableAutoWakeup = false;
  bool isCompositeDevice = false;
  bool cameraMode = false;
  bool startupMode = false;
  bool memoryMode = false;
  std::uint32_t autoWakeupRaw = 0;  // bytes 12..15 little-endian, unscaled

  // Windows reports the 32 bits as signed, the Mac as unsigned.
  std::int32_t AutoWakeupSigned() const { return static_cast<std::int32_t>(autoWakeupRaw); }
  std::uint32_t AutoWakeupUnsigned() const { return autoWakeupRaw; }
};
UsbModeReport DecodeUsbModePage(const SCSI_ZMBUSBMODE_STD_DATA& page);

// Raw byte views of the records, for the transport.
std::span<std::uint8_t> AsBytes(SCSI_ZMBUSBMODE_STD_DATA& page);
std::span<const std::uint8_t> AsBytes(const SCSI_ZMBUSBMODE_STD_DATA& page);
std::span<std::uint8_t> AsBytes(SCSI_ZMBTIME_STD_DATA& page);
std::span<const std::uint8_t> AsBytes(const SCSI_ZMBTIME_STD_DATA& page);
// The first 17 bytes of `bytes` (zero-filled when shorter) as a USB mode record.
SCSI_ZMBUSBMODE_STD_DATA UsbModePageFromBytes(std::span<const std::uint8_t> bytes);

// The time page for a broken-down local time. The date and time are formatted separately and
// each copied for at most its field's width; a text too long to format (a year past 9999)
// leaves its field zero rather than spilling into the next.
SCSI_ZMBTIME_STD_DATA BuildTimePage(const std::tm& localTime);
// The current local time, as the Windows flavour sends it.
SCSI_ZMBTIME_STD_DATA BuildTimePageNow();
// The fourteen characters of a time page, when they are all ASCII digits.
std::optional<std::string> TimePageDigits(const SCSI_ZMBTIME_STD_DATA& page);

// The Mac reader's two-step read: the size of the second read from the first 8 header bytes
// (mode data length + 8, as the Mac program computes it).
std::size_t MacModeSenseSize(std::span<const std::uint8_t> header);

// Hex without separators, lower case; and back (nullopt on odd length or a non-hex digit).
std::string ToHex(std::span<const std::uint8_t> bytes);
std::optional<std::basic_string<std::uint8_t>> FromHex(std::string_view hex);

}  // namespace lumen::camera
