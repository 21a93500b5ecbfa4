// The camera list over a small fake sysfs tree (the device registry's first scan, arrivals and
// removals), and the camera operations against the simulated camera and a fake mount table.
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "camera/vendor_pages.h"
#include "common/scsi/simulated_camera.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/sys/disk_unmount.h"
#include "mac/sys/user_defaults.h"
#include "tests/mac/scratch_home.h"

namespace fs = std::filesystem;

namespace lumen::mac {
namespace {

using testing_support::WriteText;

// A sysfs tree with the few attributes and links the registry reads.
class FakeSysfs {
 public:
  explicit FakeSysfs(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "bus" / "usb");
    fs::create_directories(root_ / "bus" / "pci");
    fs::create_directories(root_ / "class" / "scsi_device");
  }
  struct Lun {
    std::string address;                  // "6:0:0:0"
    bool usb = true;
    std::optional<std::string> idVendor = "3a5e";
    int type = 5;
    std::string vendor = "Zemba   ";
    std::string model = "ZC-100 Pro      ";
    std::string sg = "sg2";
    std::string block = "sr1";
  };
  // Adds the device and answers its guid (its path below the root).
  std::string Add(const Lun& s) {
    const std::string host = "host" + s.address.substr(0, s.address.find(':'));
    fs::path parent;
    if (s.usb) {
      const fs::path hub = root_ / "devices/pci0000:00/0000:00:14.0/usb1";
      const fs::path dev = hub / ("1-" + host);
      const fs::path iface = dev / ("1-" + host + ":1.0");
      for (const fs::path& d : {hub, dev, iface}) {
        fs::create_directories(d);
        if (!fs::is_symlink(d / "subsystem")) fs::create_symlink(root_ / "bus" / "usb", d / "subsystem");
      }
      if (s.idVendor) WriteText(dev / "idVendor", *s.idVendor + "\n");
      parent = iface;
    } else {
      parent = root_ / "devices/pci0000:00/0000:00:1f.2/ata1";
      fs::create_directories(parent);
      if (!fs::is_symlink(parent / "subsystem")) fs::create_symlink(root_ / "bus" / "pci", parent / "subsystem");
    }
    const fs::path lun = parent / host / ("target" + s.address.substr(0, s.address.rfind(':'))) / s.address;
    WriteText(lun / "type", std::to_string(s.type) + "\n");
    WriteText(lun / "vendor", s.vendor + "\n");
    WriteText(lun / "model", s.model + "\n");
    if (!s.sg.empty()) fs::create_directories(lun / "scsi_generic" / s.sg);
    if (!s.block.empty()) fs::create_directories(lun / "block" / s.block);
    fs::create_directories(root_ / "class" / "scsi_device" / s.address);
    fs::create_symlink(lun, root_ / "class" / "scsi_device" / s.address / "device");
    return "/" + fs::relative(lun, root_).string();
  }
  void Remove(const std::string& address, const std::string& guid) {
    fs::remove_all(root_ / "class" / "scsi_device" / address);
    fs::remove_all(root_ / guid.substr(1));
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Device events written by the test into a pipe, as udev would announce them.
class PipeEvents final : public DeviceEventSource {
 public:
  PipeEvents() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~PipeEvents() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const override { return fds_[0]; }
  std::vector<DeviceEvent> Drain() override {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    std::vector<DeviceEvent> events;
    std::istringstream lines(text);
    std::string action, guid;
    while (lines >> action >> guid)
      events.push_back({action == "add" ? DeviceEvent::Action::kArrived : DeviceEvent::Action::kRemoved, guid});
    return events;
  }
  void Send(const std::string& action, const std::string& guid) {
    const std::string line = action + " " + guid + "\n";
    ASSERT_EQ(::write(fds_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

 private:
  int fds_[2];
};

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumen-mac-devices-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    unsetenv("LUMEN_CAMERA_SIM");
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    sysfs_.emplace(root_ / "sys");
    roots_.sysfs = (root_ / "sys").string();
    roots_.dev = (root_ / "dev").string();
    roots_.mountTable = (root_ / "mounts").string();
    WriteText(root_ / "mounts", "");
    // Arrivals are delivered on the loop of the thread that makes the list: this test's own.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    unsetenv("LUMEN_CAMERA_SIM");
    fs::remove_all(root_);
  }
  // Runs the loop until `done` holds, for at most five seconds.
  template <typename F>
  bool RunLoopUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  static std::vector<std::string> Guids(const ZembaMSCDeviceList& list) {
    std::vector<std::string> guids;
    for (const auto& d : list.devices()) guids.push_back(d->guid());
    return guids;
  }

  fs::path root_;
  std::optional<FakeSysfs> sysfs_;
  RegistryRoots roots_;
  GMainContext* context_ = nullptr;
};

TEST_F(DeviceListTest, FirstScanListsOnlyTheMakersUsbCameras) {
  const std::string camera = sysfs_->Add({.address = "6:0:0:0"});
  // Found by its vendor name when the USB device carries no vendor id.
  const std::string byName = sysfs_->Add({.address = "10:0:0:0", .idVendor = std::nullopt, .sg = "sg9", .block = "sr9"});
  sysfs_->Add({.address = "7:0:0:0", .idVendor = "1234"});                           // another maker's DVD
  sysfs_->Add({.address = "8:0:0:0", .idVendor = std::nullopt, .vendor = "Other   "});  // another name
  sysfs_->Add({.address = "2:0:0:0", .usb = false});                                 // on ATA, not USB
  sysfs_->Add({.address = "9:0:0:0", .type = 0});                                    // a disk, not a DVD
  sysfs_->Add({.address = "11:0:0:0", .idVendor = "zz"});                            // no 16-bit vendor id
  sysfs_->Add({.address = "12:0:0:0", .sg = "", .block = ""});                       // no node to talk to

  ZembaMSCDeviceList list(DeviceRegistry(roots_), nullptr);
  EXPECT_EQ(Guids(list), (std::vector<std::string>{camera, byName}));
  auto main = list.mainDevice();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->guid(), camera);
  EXPECT_EQ(main->massStorageModel(), "ZC-100 Pro");
  EXPECT_FALSE(main->isUnmounted());

  auto described = DeviceRegistry(roots_).Describe(camera);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->commandNode, roots_.dev + "/sg2");
  EXPECT_EQ(described->blockNames, std::vector<std::string>{"sr1"});
  EXPECT_EQ(described->physicalInterconnect, "USB");
  EXPECT_EQ(described->idVendor, "3a5e");
}

TEST_F(DeviceListTest, ArrivalsAndRemovalsComeThroughTheCreatingThreadsLoop) {
  const std::string first = sysfs_->Add({.address = "6:0:0:0"});
  auto events = std::make_unique<PipeEvents>();
  PipeEvents* feed = events.get();
  ZembaMSCDeviceList list(DeviceRegistry(roots_), std::move(events));
  ASSERT_EQ(Guids(list), std::vector<std::string>{first});

  const std::string second = sysfs_->Add({.address = "7:0:0:0", .sg = "sg3", .block = "sr2"});
  const std::string foreign = sysfs_->Add({.address = "8:0:0:0", .idVendor = "1234", .sg = "sg4", .block = "sr3"});
  feed->Send("add", foreign);
  feed->Send("add", second);
  feed->Send("add", first);  // announced again: still listed once
  // Nothing happens until the loop runs.
  EXPECT_EQ(list.devices().size(), 1u);
  ASSERT_TRUE(RunLoopUntil([&] { return list.devices().size() == 2; }));
  g_main_context_iteration(context_, FALSE);
  EXPECT_EQ(Guids(list), (std::vector<std::string>{first, second}));

  // A handler that bound the first camera keeps it after it is gone from the list.
  std::shared_ptr<ZembaMSCDevice> bound = list.mainDevice();
  sysfs_->Remove("6:0:0:0", first);
  feed->Send("remove", first);
  ASSERT_TRUE(RunLoopUntil([&] { return list.devices().size() == 1; }));
  EXPECT_EQ(Guids(list), std::vector<std::string>{second});
  EXPECT_EQ(list.mainDevice()->guid(), second);
  EXPECT_EQ(bound->guid(), first);

  // A removal of something never listed changes nothing.
  feed->Send("remove", "/devices/none");
  g_main_context_iteration(context_, FALSE);
  EXPECT_EQ(Guids(list), std::vector<std::string>{second});
}

TEST_F(DeviceListTest, UnmountReadsTheMountTableOfTheDisk) {
  const std::string guid = sysfs_->Add({.address = "6:0:0:0"});
  fs::create_directories(root_ / "sys" / guid.substr(1) / "block" / "sr1" / "sr1p1");
  WriteText(root_ / "sys" / guid.substr(1) / "block" / "sr1" / "sr1p1" / "partition", "1\n");
  auto device = DeviceRegistry(roots_).Describe(guid);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->blockNames, (std::vector<std::string>{"sr1", "sr1p1"}));

  const fs::path mountPoint = root_ / "mnt" / "ZC 100";  // not really mounted
  fs::create_directories(mountPoint);
  WriteText(root_ / "mounts",
            "/dev/sda1 / ext4 rw 0 0\n" + roots_.dev + "/sr1p1 " + (root_ / "mnt").string() +
                "/ZC\\040100 iso9660 ro 0 0\n" + roots_.dev + "/sr10 /media/other iso9660 ro 0 0\n");
  auto mounts = MountsOfDevice(*device, roots_, ReadMountTable(roots_.mountTable));
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].mountPoint, mountPoint.string());

  // The system refuses to unmount what is not mounted: the unmount fails, and eject tries again.
  ZembaMSCDeviceList list(DeviceRegistry(roots_), nullptr);
  auto camera = list.mainDevice();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->unmountMedia(), -1);
  EXPECT_FALSE(camera->isUnmounted());

  // Nothing of the disk mounted counts as unmounted, without asking anyone.
  WriteText(root_ / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_EQ(camera->unmountMedia(), 0);
  EXPECT_TRUE(camera->isUnmounted());
  // Its node does not exist here, so nothing can be read or ejected.
  EXPECT_EQ(camera->usbModeDictionary(), std::nullopt);
  EXPECT_FALSE(camera->ejectTray());
}

class SimulatedCameraDeviceTest : public DeviceListTest {
 protected:
  void SetUp() override {
    DeviceListTest::SetUp();
    file_ = (root_ / "camera.json").string();
    scsi::SimCameraState state;
    state.model = "ZC-100 Pro";
    ASSERT_TRUE(scsi::StoreSimCamera(file_, state).ok());
    setenv("LUMEN_CAMERA_SIM", file_.c_str(), 1);
    sysfs_->Add({.address = "6:0:0:0"});  // hardware is not looked at while a simulation runs
  }
  scsi::SimCameraState State() { return *scsi::LoadSimCamera(file_); }
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(scsi::UpdateSimCamera(file_, [&](scsi::SimCameraState& s) {
      return scsi::SetSimCameraField(s, key, value).ok();
    }).ok());
  }
  std::string file_;
};

TEST_F(SimulatedCameraDeviceTest, ReadsAndWritesThePages) {
  ZembaMSCDeviceList list(DeviceRegistry(roots_), nullptr);
  ASSERT_EQ(list.devices().size(), 1u);
  auto camera = list.mainDevice();
  EXPECT_EQ(camera->guid(), "simulated:" + file_);
  EXPECT_EQ(camera->model(), "ZC-100 Pro");

  Set("modePage", "000f000000000000250705000000008003");
  auto mode = camera->usbModeDictionary();
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (Dictionary{{"supportsAutoPowerCycle", true},
                               {"supportsVariableAutoWakeup", true},
                               {"isCompositeDevice", false},
                               {"cameraMode", true},
                               {"startupMode", true},
                               {"memoryMode", false},
                               {"autoWakeup", std::int64_t{2147483648}}}));
  // The user default replaces the device's bit with whatever it holds.
  std::string error;
  ASSERT_TRUE(UserDefaults::Standard().SetObject("OverrideSupportAutoRestart", Value(false), &error)) << error;
  EXPECT_EQ(*camera->usbModeDictionary()->Find("supportsAutoPowerCycle"), Value(false));

  // The page written keeps the capability byte the camera reported.
  Set("caps", "6");
  ASSERT_TRUE(camera->setUSBModeDictionary(Dictionary{{"memoryMode", true}, {"powerDown", true},
                                                      {"autowakeDelay", 605}, {"permanent", true}}));
  EXPECT_EQ(State().lastModeSelect, "0000000000000000250782010000003c06");

  Set("refuseSelect", "true");
  EXPECT_FALSE(camera->setUSBModeDictionary(Dictionary{{"cameraMode", true}}));
  Set("refuseSelect", "false");

  // 7 March 2009, 14:05:09 local time.
  std::tm when{};
  when.tm_year = 109, when.tm_mon = 2, when.tm_mday = 7, when.tm_hour = 14, when.tm_min = 5,
  when.tm_sec = 9, when.tm_isdst = -1;
  const auto date = std::chrono::system_clock::from_time_t(std::mktime(&when));
  EXPECT_TRUE(camera->setDateTime(date));
  EXPECT_EQ(State().clock, "20090307140509");
  // Without a readable time page the clock is not set.
  Set("clock", "null");
  Set("failSense", "true");
  EXPECT_FALSE(camera->setDateTime(date));
  EXPECT_EQ(State().clock, std::nullopt);
  EXPECT_EQ(camera->usbModeDictionary(), std::nullopt);
}

TEST_F(SimulatedCameraDeviceTest, UnmountAndEjectAreRecorded) {
  ZembaMSCDeviceList list(DeviceRegistry(roots_), nullptr);
  auto camera = list.mainDevice();
  ASSERT_NE(camera, nullptr);

  Set("refuseUnmount", "true");
  EXPECT_EQ(camera->unmountMedia(), -1);
  EXPECT_FALSE(camera->isUnmounted());
  EXPECT_TRUE(State().mounted);

  // Eject unmounts first when the last unmount failed.
  Set("refuseUnmount", "false");
  EXPECT_TRUE(camera->ejectTray());
  EXPECT_TRUE(camera->isUnmounted());
  EXPECT_FALSE(State().mounted);
  EXPECT_TRUE(State().ejected);
  // An unmounted camera stays unmounted.
  EXPECT_EQ(camera->unmountMedia(), 0);
}

TEST(UsbModePageFromDictionary, BuildsThePageFromBooleansAndTheDelay) {
  const struct {
    Dictionary in;
    std::string page;  // bytes 8..16
  } cases[] = {
      {Dictionary{}, "250700000000000000"},
      {Dictionary{{"memoryMode", true}}, "250702000000000000"},
      {Dictionary{{"cameraMode", true}, {"permanent", true}, {"powerDown", true}, {"autowakeDelay", 605}},
       "250784010000003c00"},
      {Dictionary{{"powerDown", false}, {"autowakeDelay", 900}, {"startupMode", true}}, "250701000000000000"},
      // Any combination of modes goes through; numbers and strings count by their value.
      {Dictionary{{"cameraMode", 1}, {"startupMode", "YES"}, {"memoryMode", 0}, {"powerDown", "true"},
                  {"autowakeDelay", "9"}},
       "250705010000000000"},
  };
  for (const auto& c : cases) {
    const auto page = smartFinderUSBModePage(c.in);
    EXPECT_EQ(camera::ToHex(camera::AsBytes(page)).substr(16), c.page);
  }
}

}  // namespace
}  // namespace lumen::mac
