#pragma once
// One attached camera: its vendor pages read and written by SCSI commands, its clock set, its
// volume unmounted and its tray opened. Shared by lumenmac's camera routes and voldrop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera/vendor_pages.h"
#include "mac/sys/device_registry.h"
#include "mac/sys/scsi_task_device.h"
#include "mac/sys/value.h"

namespace lumen::mac {

// How long an unmount may take before it counts as failed.
inline constexpr std::chrono::seconds kUnmountLimit{20};

// The dictionary category's one operation: the USB mode page for a request dictionary
// (cameraMode, startupMode, memoryMode, powerDown, permanent as booleans, a missing key false;
// autowakeDelay as an unsigned integer, missing 0).
camera::SCSI_ZMBUSBMODE_STD_DATA smartFinderUSBModePage(const Dictionary& dictionary);

class ZembaMSCDevice {
 public:
  // `modelString` is the registry's product name; it and the guid must not be empty.
  ZembaMSCDevice(RegistryDevice device, RegistryRoots roots, std::string modelString,
                 std::string guid);

  // The model page's text, read from the device until one read succeeds.
  std::optional<std::string> model();
  const std::string& massStorageModel() const { return _massStorageModel; }
  const std::string& guid() const { return _guid; }
  bool isUnmounted() const { return _isUnmounted; }

  // The USB mode page as the document's keys; nothing when it cannot be read.
  std::optional<Dictionary> usbModeDictionary();
  // Writes the page built from `dictionary`, keeping the capability byte the device reports.
  bool setUSBModeDictionary(const Dictionary& dictionary);
  // Writes the time page with the local time of `date`, when the device has a time page.
  bool setDateTime(std::chrono::system_clock::time_point date);
  // 0 when nothing of the device is mounted any more.
  int unmountMedia();
  // Unmounts first when the last unmount did not succeed; then opens the tray.
  bool ejectTray();

  // The two-step read: the header, then mode data length + 8 bytes. kIOReturnSuccess with the
  // page in `buffer` (of `size` bytes), or the failure.
  IOReturn _modeSensePageCode(std::uint8_t pageCode, std::vector<std::uint8_t>& buffer,
                              std::size_t* size);
  // Whether the page reads; `pageLength` gets byte 9 when the read holds it.
  bool _modeSenseTestPageCode(std::uint8_t pageCode, std::size_t* pageLength);
  bool _modeSelectPage(std::span<std::uint8_t> pageBuffer);

 private:
  int unmountAllPartitions();
  void _getModelString();

  SCSITaskDevice _scsi;
  RegistryRoots _roots;
  std::string _massStorageModel;
  std::optional<std::string> _model;
  std::string _guid;
  bool _isUnmounted = false;
};

}  // namespace lumen::mac
