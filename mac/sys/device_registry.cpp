/*
 * Describes SCSI devices from a sysfs tree under configurable roots, or a single simulated device
 * when a simulated camera file is set. Scan lists class/scsi_device in numeric address order and
 * resolves each link to a device directory. It hands the path below the root to Describe, which
 * reads type, vendor and model, walks the ancestors for USB and the vendor id, and picks the
 * command and block nodes. OpenUdevDeviceEvents wraps a udev monitor for scsi_device devices. Its
 * Drain turns add and remove into DeviceEvents whose devpath has the same form as Describe's guid.
 */
#include "mac/sys/device_registry.h"

#include <libudev.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "camera/maker.h"
#include "common/scsi/camera_transport.h"
#include "common/scsi/simulated_camera.h"

namespace lumen::mac {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSimulatedPrefix = "simulated:";
constexpr int kPeripheralTypeCdDvd = 5;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  return v && *v ? v : fallback;
}

// A sysfs attribute without its trailing line feed and padding; nothing when it is not there.
std::optional<std::string> Attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Trailing blanks, tabs, line feeds and NULs go, so "ABC     \n" becomes "ABC"; leading blanks
  // stay.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\0'))
    text.pop_back();
  return text;
}

std::vector<std::string> EntryNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable directory yields an empty list, not an error.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "H:C:T:L" as numbers, so that 10:0:0:0 comes after 2:0:0:0.
std::vector<long> ScsiAddress(const std::string& name) {
  std::vector<long> parts;
  std::stringstream ss(name);
  std::string part;
  while (std::getline(ss, part, ':')) parts.push_back(std::strtol(part.c_str(), nullptr, 10));
  return parts;
}

std::optional<RegistryDevice> SimulatedDevice() {
  auto file = scsi::SimulatedCameraFile();
  if (!file) return std::nullopt;
  auto state = scsi::LoadSimCamera(*file);
  if (!state.ok()) return std::nullopt;  // no camera file: no camera attached
  RegistryDevice d;
  d.guid = kSimulatedPrefix + *file;
  d.deviceType = "DVD";
  d.physicalInterconnect = "USB";
  d.vendorName = camera::kMakerVendorName;
  // The model is cut to 16 characters.
  d.productName = state->model.substr(0, 16);  // as its INQUIRY data carries it
  char id[8];
  // Four lowercase hex digits, the form the camera list's vendor-id parser accepts; eight bytes
  // hold them and the terminator.
  std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(camera::kMakerUsbVendorId));
  d.idVendor = id;
  d.simulatedCameraFile = *file;
  return d;
}

}  // namespace

RegistryRoots RegistryRoots::FromEnvironment() {
  RegistryRoots r;
  r.sysfs = EnvOr("LUMEN_SYSFS_ROOT", "/sys");
  r.dev = EnvOr("LUMEN_DEV_ROOT", "/dev");
  r.mountTable = EnvOr("LUMEN_MOUNT_TABLE", "/proc/self/mounts");
  return r;
}

DeviceRegistry::DeviceRegistry(RegistryRoots roots) : roots_(std::move(roots)) {}

std::vector<RegistryDevice> DeviceRegistry::Scan() const {
  std::vector<RegistryDevice> found;
  // With simulation set, only the simulated device is returned, and none when its file fails to
  // load.
  if (scsi::SimulatedCameraFile()) {
    if (auto sim = SimulatedDevice()) found.push_back(*sim);
    return found;
  }
  std::error_code ec;
  // The root is resolved so that its prefix can be compared with the resolved device paths; a
  // missing root gives an empty scan.
  const fs::path root = fs::canonical(roots_.sysfs, ec);
  if (ec) return found;
  std::vector<std::string> names = EntryNames(root / "class" / "scsi_device");
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ScsiAddress(a) < ScsiAddress(b); });
  for (const std::string& name : names) {
    const fs::path device = fs::canonical(root / "class" / "scsi_device" / name / "device", ec);
    if (ec) continue;
    // The link must lead to a device inside this tree.
    const std::string full = device.string();
    // The device path must be longer than the root and start with it. The remainder, such as
    // "/devices/...", becomes the guid.
    if (full.size() <= root.string().size() ||
        full.compare(0, root.string().size(), root.string()) != 0)
      continue;
    if (auto d = Describe(full.substr(root.string().size()))) found.push_back(std::move(*d));
  }
  return found;
}

std::optional<RegistryDevice> DeviceRegistry::Describe(const std::string& guid) const {
  // A prefix match at position 0 is a starts-with test; only the currently configured simulated
  // file matches.
  if (guid.rfind(kSimulatedPrefix, 0) == 0) {
    auto sim = SimulatedDevice();
    if (sim && sim->guid == guid) return sim;
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(roots_.sysfs, ec);
  // The guid must start with '/' and hold no "/../" segment.
  if (ec || guid.empty() || guid.front() != '/' || guid.find("/../") != std::string::npos)
    return std::nullopt;
  const fs::path dir = root / guid.substr(1);
  auto type = Attribute(dir / "type");
  if (!type) return std::nullopt;  // not a SCSI device (a host, a target) or gone

  RegistryDevice d;
  d.guid = guid;
  // A type reading 5 becomes "DVD"; any other keeps its sysfs text, such as "0".
  d.deviceType = std::atoi(type->c_str()) == kPeripheralTypeCdDvd ? std::string("DVD") : *type;
  d.vendorName = Attribute(dir / "vendor");
  d.productName = Attribute(dir / "model");
  // The USB device is an ancestor: its interface and the device itself belong to the usb
  // subsystem, and the device carries the vendor id.
  for (fs::path up = dir.parent_path(); up.string().size() > root.string().size();
       up = up.parent_path()) {
    // A failed read sets `ec` and only skips this ancestor; an earlier USB match is never undone.
    const fs::path subsystem = fs::read_symlink(up / "subsystem", ec);
    if (!ec && subsystem.filename() == "usb") d.physicalInterconnect = "USB";
    if (!d.idVendor) d.idVendor = Attribute(up / "idVendor");
  }
  // A vendor id is kept only when some ancestor belongs to the usb subsystem.
  if (!d.physicalInterconnect) d.idVendor.reset();

  // Only the first sg name in sorted order is used.
  for (const std::string& sg : EntryNames(dir / "scsi_generic")) {
    d.commandNode = (fs::path(roots_.dev) / sg).string();
    break;
  }
  // The first disk becomes the command node when there is no sg node. Each disk is listed with the
  // entries below it that hold a "partition" file.
  for (const std::string& disk : EntryNames(dir / "block")) {
    if (d.commandNode.empty()) d.commandNode = (fs::path(roots_.dev) / disk).string();
    d.blockNames.push_back(disk);
    for (const std::string& part : EntryNames(dir / "block" / disk))
      if (fs::exists(dir / "block" / disk / part / "partition", ec)) d.blockNames.push_back(part);
  }
  return d;
}

namespace {

class UdevDeviceEvents final : public DeviceEventSource {
 public:
  UdevDeviceEvents(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
  ~UdevDeviceEvents() override {
    // The wrapper owns both handles and releases the monitor before the udev context it came from.
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int fd() const override { return udev_monitor_get_fd(monitor_); }
  std::vector<DeviceEvent> Drain() override {
    std::vector<DeviceEvent> events;
    // The monitor's socket does not block: a null device means nothing more is waiting.
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
      const char* action = udev_device_get_action(dev);
      const char* devpath = udev_device_get_devpath(dev);
      if (action && devpath) {
        const std::string a = action;
        // Other actions, such as change or bind, produce no event.
        if (a == "add") events.push_back({DeviceEvent::Action::kArrived, devpath});
        if (a == "remove") events.push_back({DeviceEvent::Action::kRemoved, devpath});
      }
      udev_device_unref(dev);
    }
    return events;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<DeviceEventSource> OpenUdevDeviceEvents(std::string* error) {
  udev* u = udev_new();
  if (!u) {
    if (error) *error = "udev_new failed";
    return nullptr;
  }
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  // The filter is installed before receiving is enabled; a failure at any step frees what was
  // already created.
  if (!m || udev_monitor_filter_add_match_subsystem_devtype(m, "scsi", "scsi_device") < 0 ||
      udev_monitor_enable_receiving(m) < 0) {
    if (error) *error = "cannot listen to udev's device events";
    if (m) udev_monitor_unref(m);
    udev_unref(u);
    return nullptr;
  }
  return std::make_unique<UdevDeviceEvents>(u, m);
}

}  // namespace lumen::mac
