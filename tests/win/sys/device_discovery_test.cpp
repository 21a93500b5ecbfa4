// Finding the device behind a path. On Linux against sysfs-shaped trees in a temporary root (the
// machine's own disks are not ours to use) and the machine's real sysfs for a read-only check;
// on Windows against the machine's own volumes, asked how they are attached and never sent a
// command (no USB disk is attached where the tests run, so the paths that lead to one are the
// refusals).
#include "win/sys/device_discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/scsi/camera_transport.h"
#include "common/scsi/simulated_camera.h"
#include "tests/common/environment.h"
#include "tests/common/os/temp_dir.h"
#include "win/sys/camera_io.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <span>

#include "common/text/utf.h"
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace lumen::win {
namespace {

#ifdef _WIN32

namespace fs = std::filesystem;

std::string Utf8Of(const fs::path& path) { return text::WideToUtf8(path.wstring()); }

// The refusals of a device that is there: not attached through USB by what the storage query
// says, or the query says nothing (both read "... attached through USB"). They name the device,
// and the path that led to it when that was no device name.
void ExpectRefusedAsNotUsb(const std::string& path, const std::string& device) {
  std::string error;
  EXPECT_FALSE(ResolveCameraDevicePath(path, &error)) << path;
  const std::string subject = path == device ? device : path + ": " + device;
  EXPECT_EQ(error.rfind(subject + " ", 0), 0u) << error;
  EXPECT_TRUE(error.find(" is not attached through USB (its bus is ") != std::string::npos ||
              error.find(" does not say whether it is attached through USB (") !=
                  std::string::npos)
      << error;
}

class DeviceDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    folder_ = fs::path(text::Utf8ToWide(temp_.path())) / L"DCIM";
    fs::create_directories(folder_);
    // The temporary folder's drive: the system's own disk, never the camera.
    const std::wstring wide = folder_.wstring();
    ASSERT_GE(wide.size(), 3u);
    ASSERT_EQ(wide[1], L':') << Utf8Of(folder_);
    letter_ = static_cast<char>(wide[0]);
    device_ = std::string("\\\\.\\") + letter_ + ":";
  }

  os::testing::TempDir temp_;
  fs::path folder_;
  char letter_ = 0;
  std::string device_;
};

TEST_F(DeviceDiscovery, EveryNameForTheSystemsDiskLeadsToItsVolumeAndIsRefused) {
  const std::string folder = Utf8Of(folder_);
  std::string slashes = folder;
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  for (const std::string& path :
       {folder, slashes, folder + "\\", std::string(1, letter_), std::string(1, letter_) + ":",
        std::string(1, letter_) + ":\\", device_}) {
    SCOPED_TRACE(path);
    ExpectRefusedAsNotUsb(path, device_);
  }
  // A path relative to the current directory, as the registry value may hold one.
  const fs::path before = fs::current_path();
  fs::current_path(folder_.parent_path());
  ExpectRefusedAsNotUsb("DCIM", device_);
  fs::current_path(before);
}

TEST_F(DeviceDiscovery, FailuresSayWhy) {
  std::string error;
  const std::string missing = Utf8Of(folder_ / L"missing");
  EXPECT_FALSE(ResolveCameraDevicePath(missing, &error));
  EXPECT_EQ(error, missing + ": No such file or directory");

  // A letter alone is a drive; two letters are a name in the current directory.
  const DWORD drives = ::GetLogicalDrives();
  char absent = 0;
  for (char c = 'Z'; c >= 'D' && absent == 0; --c)
    if (!(drives & (1u << (c - 'A')))) absent = c;
  ASSERT_NE(absent, 0) << "every drive letter is taken";
  for (const std::string& path : {std::string(1, absent), std::string(1, absent) + ":",
                                  std::string(2, letter_), std::string(1, absent) + ":\\DCIM"}) {
    EXPECT_FALSE(ResolveCameraDevicePath(path, &error)) << path;
    EXPECT_EQ(error, path + ": No such file or directory");
  }

  // A device name is taken as it is, and must be there.
  EXPECT_FALSE(ResolveCameraDevicePath("\\\\.\\PhysicalDrive99", &error));
  EXPECT_EQ(error.rfind("\\\\.\\PhysicalDrive99: cannot be opened (", 0), 0u) << error;
  // A device that is no disk does not say how it is attached, and is no camera either.
  EXPECT_FALSE(ResolveCameraDevicePath("\\\\.\\NUL", &error));
  EXPECT_EQ(error.rfind("\\\\.\\NUL does not say whether it is attached through USB (", 0), 0u)
      << error;
}

// The storage query's answer decides, on both sides of each rule: the bus must be USB, and the
// answer must reach as far as the bus type.
TEST(UsbAttachment, OnlyTheUsbBusTypeIsTheCamera) {
  constexpr std::size_t kBusTypeEnd =
      offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(STORAGE_BUS_TYPE);
  const std::string kShort =
      "\\\\.\\E: does not say whether it is attached through USB (a short answer)";
  const struct {
    STORAGE_BUS_TYPE bus;
    std::size_t length;
    const char* refusal;  // null: accepted
  } cases[] = {
      {BusTypeUsb, sizeof(STORAGE_DEVICE_DESCRIPTOR), nullptr},
      {BusTypeUsb, kBusTypeEnd, nullptr},
      {BusTypeUsb, kBusTypeEnd - 1, kShort.c_str()},
      {BusTypeSata, sizeof(STORAGE_DEVICE_DESCRIPTOR),
       "\\\\.\\E: is not attached through USB (its bus is SATA)"},
      {BusTypeNvme, kBusTypeEnd, "\\\\.\\E: is not attached through USB (its bus is NVMe)"},
      {static_cast<STORAGE_BUS_TYPE>(0x55), kBusTypeEnd,
       "\\\\.\\E: is not attached through USB (its bus is unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bus));
    SCOPED_TRACE(c.length);
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    descriptor.Version = sizeof descriptor;
    descriptor.Size = sizeof descriptor;
    descriptor.BusType = c.bus;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&descriptor);
    const auto refusal = UsbAttachmentRefusal(std::span(bytes, c.length), "\\\\.\\E:");
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.refusal));
    }
  }
}

TEST(CameraIo, TheCurrentDirectoryIsReadAsUnicode) {
  os::testing::TempDir temp;
  const fs::path folder = fs::path(text::Utf8ToWide(temp.path())) / L"J\u00f6rg \u2713";
  fs::create_directories(folder);
  const fs::path before = fs::current_path();
  fs::current_path(folder);
  const std::string current = CurrentDirectoryPath();
  fs::current_path(before);
  EXPECT_EQ(current, Utf8Of(folder));
}

#else  // The sysfs trees and device numbers are Linux's.

namespace fs = std::filesystem;

class DeviceDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lumen-disc.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    volume_ = root_ / "volume" / "DCIM";
    fs::create_directories(volume_);
    struct stat st {};
    ASSERT_EQ(::stat(volume_.c_str(), &st), 0);
    number_ = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    sys_ = root_ / "sys";
    dev_ = root_ / "dev";
    fs::create_directories(sys_ / "dev" / "block");
    fs::create_directories(dev_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The volume's device as partition 1 of disk "sdq", optionally with an sg node.
  void MakeDisk(bool partition, bool sg) {
    const fs::path disk = sys_ / "devices" / "usb1" / "block" / "sdq";
    const fs::path node = partition ? disk / "sdq1" : disk;
    fs::create_directories(node);
    if (partition) std::ofstream(node / "partition") << "1\n";
    if (sg) {
      fs::create_directories(disk / "device" / "scsi_generic" / "sg4");
      std::ofstream(dev_ / "sg4");
    }
    std::ofstream(dev_ / "sdq");
    fs::create_directory_symlink(node, sys_ / "dev" / "block" / number_);
  }
  std::optional<std::string> Resolve(const fs::path& path, std::string* error = nullptr) {
    return ResolveCameraDevicePath(path.string(), error, sys_.string(), dev_.string());
  }

  fs::path root_, volume_, sys_, dev_;
  std::string number_;
};

TEST_F(DeviceDiscovery, APathOnAPartitionLeadsToTheWholeDisksSgNode) {
  MakeDisk(true, true);
  EXPECT_EQ(Resolve(volume_), (dev_ / "sg4").string());
  EXPECT_EQ(Resolve(volume_.parent_path()), (dev_ / "sg4").string());
}

TEST_F(DeviceDiscovery, WithoutAnSgNodeTheBlockNodeIsUsed) {
  MakeDisk(false, false);
  EXPECT_EQ(Resolve(volume_), (dev_ / "sdq").string());
}

TEST_F(DeviceDiscovery, OnlyADeviceAttachedThroughUsbIsTheCamera) {
  MakeDisk(true, true);
  EXPECT_EQ(Resolve(volume_), (dev_ / "sg4").string());
  // The same disk on a SATA controller is not the camera, however the path names it.
  fs::remove(sys_ / "dev" / "block" / number_);
  fs::rename(sys_ / "devices" / "usb1", sys_ / "devices" / "ata1");
  fs::create_directory_symlink(sys_ / "devices" / "ata1" / "block" / "sdq" / "sdq1",
                               sys_ / "dev" / "block" / number_);
  std::string error;
  EXPECT_FALSE(Resolve(volume_, &error));
  EXPECT_NE(error.find("not attached through USB"), std::string::npos) << error;
}

TEST_F(DeviceDiscovery, ACharacterDeviceIsTakenAsItIsOnlyWhenAttachedThroughUsb) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  const std::string number = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  std::string error;
  EXPECT_FALSE(Resolve("/dev/null", &error));  // not in this sysfs at all
  EXPECT_NE(error.find("not attached through USB"), std::string::npos) << error;
  EXPECT_FALSE(ResolveCameraDevicePath("/dev/null", &error));  // the machine's: a virtual device
  EXPECT_NE(error.find("not attached through USB"), std::string::npos) << error;

  fs::create_directories(sys_ / "dev" / "char");
  const fs::path ata = sys_ / "devices" / "ata1" / "host0" / "scsi_generic" / "sg0";
  fs::create_directories(ata);
  fs::create_directory_symlink(ata, sys_ / "dev" / "char" / number);
  EXPECT_FALSE(Resolve("/dev/null"));
  fs::remove(sys_ / "dev" / "char" / number);
  const fs::path usb = sys_ / "devices" / "usb2" / "host6" / "scsi_generic" / "sg4";
  fs::create_directories(usb);
  fs::create_directory_symlink(usb, sys_ / "dev" / "char" / number);
  EXPECT_EQ(Resolve("/dev/null"), "/dev/null");
}

TEST_F(DeviceDiscovery, FailuresSayWhy) {
  std::string error;
  EXPECT_FALSE(Resolve(root_ / "missing", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(Resolve(volume_, &error));  // no disk in this sysfs
  EXPECT_NE(error.find("no disk backs it"), std::string::npos) << error;
  MakeDisk(true, false);
  fs::remove(dev_ / "sdq");
  EXPECT_FALSE(Resolve(volume_, &error));
  EXPECT_NE(error.find("has no node"), std::string::npos) << error;
}

TEST_F(DeviceDiscovery, TheMachinesOwnSysfsLeadsToARealNodeOrSaysWhyNot) {
  std::string error;
  const auto node = ResolveCameraDevicePath(volume_.string(), &error);
  if (!node) {
    // A virtual file system, or a disk that is not attached through USB (the usual case for a
    // temporary folder): no node, and it says so.
    EXPECT_TRUE(error.find("no disk backs it") != std::string::npos ||
                error.find("is not attached through USB") != std::string::npos)
        << error;
    return;
  }
  struct stat st {};
  ASSERT_EQ(::stat(node->c_str(), &st), 0) << *node;
  EXPECT_TRUE(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) << *node;
}

#endif  // _WIN32

// With the simulated camera selected, it is the camera whatever the path names, and commands
// reach it through the pass-through call; without it, the same path is refused.
TEST(CameraIo, TheSimulatedCameraStandsForAnyPath) {
  os::testing::TempDir temp;
  const std::string sim = temp / "camera.json";
  ASSERT_TRUE(scsi::StoreSimCamera(sim, scsi::SimCameraState{}).ok());
  const std::string missing = temp / "no-such-volume";
  const char* before = std::getenv(scsi::kCameraSimEnv);
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;

  ::lumen::testing_support::SetEnvironment(scsi::kCameraSimEnv, sim);
  std::string error;
  CameraHandle camera = CreateCameraFile(missing, &error);
  ASSERT_NE(camera, nullptr) << error;
  const std::array<std::uint8_t, 10> modeSense = {0x5A, 0, 0x25, 0, 0, 0, 0, 0, 17, 0};
  std::array<std::uint8_t, 17> page{};
  const auto read = DeviceIoControlPassThrough(camera.get(), modeSense, page, true,
                                               std::chrono::seconds(6000));
  EXPECT_TRUE(read.ok) << read.Describe();
  EXPECT_EQ(page, scsi::SimCameraState{}.modePage);
  const auto none = DeviceIoControlPassThrough(nullptr, modeSense, page, true,
                                               std::chrono::seconds(6000));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.systemError, EBADF);
  EXPECT_EQ(none.residual, 17);

  ::lumen::testing_support::UnsetEnvironment(scsi::kCameraSimEnv);
  EXPECT_EQ(CreateCameraFile(missing, &error), nullptr);
  EXPECT_EQ(error, missing + ": No such file or directory");
  if (saved) ::lumen::testing_support::SetEnvironment(scsi::kCameraSimEnv, *saved);
}

}  // namespace
}  // namespace lumen::win
