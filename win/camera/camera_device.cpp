#include "win/camera/camera_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "camera/model_string.h"
#include "common/text/utf.h"
#include "win/sys/camera_io.h"
#include "win/sys/debug_log.h"
#include "win/sys/registry_store.h"

namespace lumen::win {
namespace {

namespace cam = lumen::camera;

constexpr const wchar_t* kZembaKey = L"SOFTWARE\\Zemba";

// The Windows error code a failed command would have left behind, for the log line.
int LastErrorOf(const scsi::ScsiCommandResult& r) {
  if (r.ok) return 0;
  switch (r.systemError) {
    case 0:
      if (r.hostStatus == 0x03 || (r.driverStatus & 0x0F) == 0x06) return 121;  // timed out
      return 1117;  // ERROR_IO_DEVICE: the device answered with a bad status
    case EACCES:
    case EPERM: return 5;
    case ENOENT: return 2;
    case ENODEV:
    case ENXIO: return 1167;  // ERROR_DEVICE_NOT_CONNECTED
    case EINVAL: return 87;
    case ENOTTY: return 1;    // ERROR_INVALID_FUNCTION
    default: return 31;       // ERROR_GEN_FAILURE
  }
}

// Size, then a zeroed buffer with room for a terminator, then the value.
bool ReadRegistryValue(const wchar_t* name, DWORD wantedType, std::vector<BYTE>& data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kZembaKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  DWORD size = 0;
  const LONG sized = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  if (sized != ERROR_SUCCESS && sized != ERROR_MORE_DATA) {
    RegCloseKey(key);
    return false;
  }
  data.assign(size + sizeof(wchar_t), 0);
  DWORD read = size;
  const LONG got = RegQueryValueExW(key, name, nullptr, &type, data.data(), &read);
  RegCloseKey(key);
  if (got != ERROR_SUCCESS || type != wantedType) return false;
  data.resize(read + sizeof(wchar_t), 0);
  return true;
}

bool ReadRegistryString(const wchar_t* name, std::wstring& out) {
  std::vector<BYTE> data;
  if (!ReadRegistryValue(name, REG_SZ, data)) return false;
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  text.resize(std::wcslen(text.c_str()));
  out = text;
  return true;
}

}  // namespace

bool ReadRegistryDriveLetter(std::wstring& drive) {
  return ReadRegistryString(L"FLDriveLetter", drive);
}

bool ReadRegistryDeviceModel(std::wstring& model) {
  return ReadRegistryString(L"FLDeviceModel", model);
}

bool ReadRegistrySupportAutoRestart(bool& supported) {
  std::vector<BYTE> data;
  if (!ReadRegistryValue(L"FLSupportAutoRestart", REG_DWORD, data)) return false;
  DWORD value = 0;
  std::memcpy(&value, data.data(), std::min(data.size(), sizeof value));
  supported = value != 0;
  return true;
}

CameraHandle OpenCameraDevice() {
  std::string path;
  std::wstring drive;
  const bool named = ReadRegistryDriveLetter(drive);
  if (named) {
    path = text::WideToUtf8(drive);
  } else {
    path = CurrentDirectoryPath();
  }
  if (path.empty()) return nullptr;  // a camera named by nothing is no camera

  // Named or guessed from the current directory, only a USB device can be the camera.
  std::string error;
  CameraHandle camera = CreateCameraFile(path, &error);
  if (!camera) LogMessage("OpenCameraDevice: %s", error.c_str());
  return camera;
}

bool carry_cdb(scsi::ScsiTransport* handle, std::uint32_t dataLength, const std::uint8_t* cdb,
               void* buffer, bool dataIn, std::uint32_t* returned) {
  if (returned) *returned = 0;
  if (handle == nullptr) return false;
  std::span<std::uint8_t> data(static_cast<std::uint8_t*>(buffer), buffer ? dataLength : 0);
  const auto r = DeviceIoControlPassThrough(handle, std::span<const std::uint8_t>(cdb, 10), data,
                                            dataIn, cam::kWindowsCommandTimeout);
  const int transferred = static_cast<int>(data.size()) - r.residual;
  LogMessage("In carry_cdb(...), bRet = %d, GetLastError = %d, returned = %d, buffer_length = %d",
             r.ok ? 1 : 0, LastErrorOf(r), r.ok ? transferred : 0, static_cast<int>(dataLength));
  if (!r.ok) LogMessage("In carry_cdb(...), %s", r.Describe().c_str());
  if (returned && r.ok) *returned = static_cast<std::uint32_t>(std::max(transferred, 0));
  return r.ok;
}

bool CameraGetUSBModePage(SCSI_ZMBUSBMODE_STD_DATA& page) {
  CameraHandle camera = OpenCameraDevice();
  if (!camera) return false;
  const auto cdb = cam::ModeSense10Cdb(cam::kUsbModePageCode, sizeof page);
  std::uint32_t returned = 0;
  bool ok = carry_cdb(camera.get(), sizeof page, cdb.data(), &page, true, &returned);
  // A reply that stops short of the page would be read as zero bits the camera never sent.
  if (ok && returned < sizeof page) {
    LogMessage("CameraGetUSBModePage: the camera sent %u of %u bytes", returned,
               static_cast<unsigned>(sizeof page));
    ok = false;
  }
  bool supported = false;
  if (ok && ReadRegistrySupportAutoRestart(supported)) {
    page.capabilities = static_cast<std::uint8_t>(
        (page.capabilities & ~cam::kSupportsAutoPowerCycleBit) |
        (supported ? cam::kSupportsAutoPowerCycleBit : 0));
  }
  return ok;
}

bool CameraSetUSBMode(SCSI_ZMBUSBMODE_STD_DATA page) {
  SCSI_ZMBUSBMODE_STD_DATA copy = page;
  CameraHandle camera = OpenCameraDevice();
  LogMessage("In CameraSetUSBMode - checking hCamera handle");
  if (!camera) return false;
  LogMessage("In CameraSetUSBMode(SCSI_ZMBUSBMODE_STD_DATA modeStruct)");
  const auto cdb = cam::ModeSelect10Cdb(sizeof copy);
  const bool ok = carry_cdb(camera.get(), sizeof copy, cdb.data(), &copy, false);
  LogMessage("In CameraSetUSBMode(...) - after carry_cdb, success = %d", ok ? 1 : 0);
  return ok;
}

bool CameraSetDateTime() {
  CameraHandle camera = OpenCameraDevice();
  if (!camera) return false;
  SCSI_ZMBTIME_STD_DATA page = cam::BuildTimePageNow();
  const auto cdb = cam::ModeSelect10Cdb(sizeof page);
  return carry_cdb(camera.get(), sizeof page, cdb.data(), &page, false);
}

bool CameraGetModelString(std::wstring& model) {
  std::wstring registryModel;
  if (ReadRegistryDeviceModel(registryModel)) {
    model = registryModel;
    return true;
  }
  CameraHandle camera = OpenCameraDevice();
  LogMessage("In CameraGetModelString - checking hCamera handle");
  if (!camera) return false;

  std::vector<std::uint8_t> first(cam::kModelFirstReadLength, 0);
  auto cdb = cam::ModeSense10Cdb(cam::kModelPageCode, cam::kModelFirstReadLength);
  if (!carry_cdb(camera.get(), first.size(), cdb.data(), first.data(), true)) return false;

  const std::uint8_t n = cam::ModelPageLength(first);
  const auto secondLength = cam::ModelSecondReadLength(first);
  if (!secondLength) {
    const std::string bytes = cam::WindowsModelBytes(first, n);
    model = cam::WidenModelBytes(bytes);
    LogMessage("success model std::string = %s, size = %d, modelStringData.PageLen = %d",
               bytes.c_str(), static_cast<int>(bytes.size()), n);
    return true;
  }
  const std::string shortText = cam::ShortModelText(first);
  LogMessage("failure model string = %s, size = %d, modelStringData.PageLen = %d",
             shortText.c_str(), static_cast<int>(shortText.size()), n);
  std::vector<std::uint8_t> second(*secondLength, 0);
  cdb = cam::ModeSense10Cdb(cam::kModelPageCode, *secondLength);
  if (!carry_cdb(camera.get(), second.size(), cdb.data(), second.data(), true)) return false;
  const std::string bytes = cam::WindowsModelBytes(second, n);
  model = cam::WidenModelBytes(bytes);
  LogMessage("model string = %s, size = %d", bytes.c_str(), static_cast<int>(bytes.size()));
  return true;
}

}  // namespace lumen::win
