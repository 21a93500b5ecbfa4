#pragma once
// The camera as lumenwin reaches it: found through the registry (or the current directory),
// opened for one operation at a time, spoken to with the vendor pages by SCSI pass-through.
// LUMEN_CAMERA_SIM selects the simulated camera instead of hardware.
#include <cstdint>
#include <memory>
#include <string>

#include "camera/vendor_pages.h"
#include "common/scsi/scsi_transport.h"
#include "win/sys/camera_io.h"

namespace lumen::win {

using camera::SCSI_ZMBTIME_STD_DATA;
using camera::SCSI_ZMBUSBMODE_STD_DATA;

// The registry's drive (FLDriveLetter: a device node or any path on the camera's volume), else
// the current directory; an empty registry value means no camera at all.
CameraHandle OpenCameraDevice();

// Sends one 10-byte CDB with `dataLength` bytes of `buffer` in (dataIn) or out, with the
// pass-through time-out. True when the command succeeded, statuses included. Logs one line, and
// a second with status and sense data when it failed. `returned`, when given, gets how many bytes
// the device transferred (0 when the command failed).
bool carry_cdb(scsi::ScsiTransport* handle, std::uint32_t dataLength, const std::uint8_t* cdb,
               void* buffer, bool dataIn, std::uint32_t* returned = nullptr);

// `page` is zeroed by the caller; FLSupportAutoRestart, when set, replaces byte 16 bit 0.
bool CameraGetUSBModePage(SCSI_ZMBUSBMODE_STD_DATA& page);
bool CameraSetUSBMode(SCSI_ZMBUSBMODE_STD_DATA page);
// FLDeviceModel when set (the device is not opened); else the model page.
bool CameraGetModelString(std::wstring& model);
// Sends the time page with the local time of the call.
bool CameraSetDateTime();

// HKEY_LOCAL_MACHINE\SOFTWARE\Zemba, read afresh on every call. True only for a value of the
// required type (REG_SZ for the strings, REG_DWORD for the flag).
bool ReadRegistryDriveLetter(std::wstring& drive);
bool ReadRegistryDeviceModel(std::wstring& model);
bool ReadRegistrySupportAutoRestart(bool& supported);

}  // namespace lumen::win
