#include "win/sys/device_discovery.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "common/os/win32_files.h"
#include "common/scsi/scsi_pass_through_win32.h"
#include "common/text/utf.h"

#include "win/sys/camera_io.h"
namespace lumen::win {

namespace {

// The storage query's bus types by name, for the refusal's message.
const char* BusName(STORAGE_BUS_TYPE bus) {
  switch (bus) {
    case BusTypeScsi: return "SCSI";
    case BusTypeAtapi: return "ATAPI";
    case BusTypeAta: return "ATA";
    case BusType1394: return "IEEE 1394";
    case BusTypeSsa: return "SSA";
    case BusTypeFibre: return "Fibre Channel";
    case BusTypeUsb: return "USB";
    case BusTypeRAID: return "RAID";
    case BusTypeiScsi: return "iSCSI";
    case BusTypeSas: return "SAS";
    case BusTypeSata: return "SATA";
    case BusTypeSd: return "SD";
    case BusTypeMmc: return "MMC";
    case BusTypeVirtual: return "virtual";
    case BusTypeFileBackedVirtual: return "file-backed virtual";
    case BusTypeSpaces: return "storage spaces";
    case BusTypeNvme: return "NVMe";
    case BusTypeSCM: return "storage-class memory";
    case BusTypeUfs: return "UFS";
    default: return "unknown";
  }
}

bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "E" or "E:": a drive named by its letter alone, as the registry value may hold it.
bool IsDriveLetter(const std::wstring& path) {
  return (path.size() == 1 || (path.size() == 2 && path[1] == L':')) && IsLetter(path[0]);
}

std::string SystemMessage(DWORD error) {
  return std::strerror(os::win32::ErrnoOf(error));
}

}  // namespace

std::optional<std::string> ResolveCameraDevicePath(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::wstring wide = text::Utf8ToWide(path);
  std::wstring device;
  const bool named = scsi::IsDeviceName(wide);
  if (named) {
    device = wide;
  } else {
    if (IsDriveLetter(wide)) wide = std::wstring(1, wide[0]) + L":\\";
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (::GetFileAttributesW(os::win32::WidePath(text::WideToUtf8(wide)).c_str()) ==
        INVALID_FILE_ATTRIBUTES)
      return fail(path + ": " + SystemMessage(::GetLastError()));
    // The volume's root: "E:\", or the folder another volume is mounted in.
    std::vector<wchar_t> root(std::max<std::size_t>(wide.size() + 2, MAX_PATH + 1), L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())))
      return fail(path + ": no disk backs it (" + SystemMessage(::GetLastError()) + ")");
    const std::wstring volumePath = root.data();
    if (volumePath.size() == 3 && IsLetter(volumePath[0]) && volumePath[1] == L':' &&
        volumePath[2] == L'\\') {
      device = L"\\\\.\\" + volumePath.substr(0, 2);
    } else {
      // A volume mounted in a folder has no letter; its own name opens it. A network share has
      // none: no local disk backs it.
      wchar_t name[MAX_PATH + 1] = {};
      if (!::GetVolumeNameForVolumeMountPointW(volumePath.c_str(), name, MAX_PATH + 1))
        return fail(path + ": no disk backs it (" + text::WideToUtf8(volumePath) + ": " +
                    SystemMessage(::GetLastError()) + ")");
      device = name;
      if (!device.empty() && device.back() == L'\\') device.pop_back();
    }
  }
  const std::string deviceText = text::WideToUtf8(device);
  // What the refusals speak of: the device, and the path that led to it when that was no
  // device name.
  const std::string subject = named ? deviceText : path + ": " + deviceText;

  // No access is asked for: how a device is attached is anybody's to know, sending it commands
  // is not.
  HANDLE handle = ::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return fail(subject + ": cannot be opened (" + SystemMessage(::GetLastError()) + ")");
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  // The descriptor is followed by the device's identification strings; only its fixed part is
  // read here, and a device that has more to say fills what there is room for.
  alignas(STORAGE_DEVICE_DESCRIPTOR) unsigned char answer[1024] = {};
  DWORD returned = 0;
  const BOOL asked = ::DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                       answer, sizeof answer, &returned, nullptr);
  const DWORD queryError = ::GetLastError();
  ::CloseHandle(handle);
  if (!asked)
    return fail(subject + " does not say whether it is attached through USB (" +
                SystemMessage(queryError) + ")");
  const std::size_t length = std::min<std::size_t>(returned, sizeof answer);
  if (auto refused = UsbAttachmentRefusal(std::span(answer, length), subject))
    return fail(*refused);
  return deviceText;
}

std::optional<std::string> UsbAttachmentRefusal(std::span<const unsigned char> answer,
                                                const std::string& subject) {
  constexpr std::size_t kBusTypeEnd =
      offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE);
  if (answer.size() < kBusTypeEnd)
    return subject + " does not say whether it is attached through USB (a short answer)";
  STORAGE_BUS_TYPE bus;
  std::memcpy(&bus, answer.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), sizeof bus);
  if (bus != BusTypeUsb)
    return subject + " is not attached through USB (its bus is " + BusName(bus) + ")";
  return std::nullopt;
}

std::string CurrentDirectoryPath() {
  // Another thread may change the directory between asking its length and reading it: a bounded
  // number of tries, then none.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring directory(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, directory.data());
    if (length == 0) return {};
    if (length < size) {
      directory.resize(length);
      return text::WideToUtf8(directory);
    }
  }
  return {};
}

}  // namespace lumen::win
