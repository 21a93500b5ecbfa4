// Finding the device node behind a path, against sysfs-shaped trees in a temporary root (the
// machine's own disks are not ours to use) and the machine's real sysfs for a read-only check.
#include "win/sys/device_discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

namespace lumen::win {
namespace {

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

}  // namespace
}  // namespace lumen::win
