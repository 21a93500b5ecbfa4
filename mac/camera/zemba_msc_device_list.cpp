/*
 * Keeps the list of the maker's USB cameras current. The constructor scans the registry and passes
 * each device through deviceAppeared, which filters and de-duplicates. When an event source
 * exists, it attaches a GLib fd source to the calling thread's default main context, so a readable
 * feed calls handleDeviceEvents. That method drains the feed, removing cameras on removal and
 * re-describing the device from the registry otherwise. _lock guards _devices, and readers get
 * copies of it.
 */
#include "mac/camera/zemba_msc_device_list.h"

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>

#include "camera/maker.h"
#include "common/scsi/camera_transport.h"
#include "mac/bridge/debug_logging.h"
#include "mac/sys/system_log.h"

namespace lumen::mac {
namespace {

// Returning G_SOURCE_CONTINUE keeps the source attached for later events; the condition is ignored
// because Drain reads until nothing is waiting.
gboolean OnDeviceEvents(gint /*fd*/, GIOCondition /*condition*/, gpointer list) {
  static_cast<ZembaMSCDeviceList*>(list)->handleDeviceEvents();
  return G_SOURCE_CONTINUE;
}

// A USB vendor id as sysfs writes it: four hexadecimal digits.
std::optional<std::uint16_t> ParseVendorId(const std::string& text) {
  // More than four characters is rejected outright, so "12345" fails while "1a2b" gives 0x1A2B.
  if (text.empty() || text.size() > 4) return std::nullopt;
  char* end = nullptr;
  const unsigned long id = std::strtoul(text.c_str(), &end, 16);
  // A character strtoul stops at, as in "12g4", leaves `end` short of the terminator and rejects
  // the text.
  if (*end != '\0' || id > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(id);
}

}  // namespace

ZembaMSCDeviceList& ZembaMSCDeviceList::sharedDeviceList() {
  // A function-local static is initialised once even when several threads race. The object is
  // never deleted, so its destructor never detaches the source at exit.
  static ZembaMSCDeviceList* shared = [] {
    std::unique_ptr<DeviceEventSource> events;
    // The simulated camera neither comes nor goes.
    if (!scsi::SimulatedCameraFile()) {
      std::string error;
      events = OpenUdevDeviceEvents(&error);
      // Without a feed the list keeps only what the first scan found.
      if (!events) MLog("No device notifications: " + error);
    }
    return new ZembaMSCDeviceList(DeviceRegistry(), std::move(events));
  }();
  return *shared;
}

ZembaMSCDeviceList::ZembaMSCDeviceList(DeviceRegistry registry,
                                       std::unique_ptr<DeviceEventSource> events)
    : _registry(std::move(registry)), _events(std::move(events)) {
  // The feed is open before the scan, so a camera that arrives meanwhile is not missed; one
  // that the scan already found is not listed twice.
  for (const RegistryDevice& device : _registry.Scan()) deviceAppeared(device);
  // With no feed, _source stays null and the destructor has nothing to release.
  if (_events) {
    _source = g_unix_fd_source_new(_events->fd(), G_IO_IN);
    // `this` is the user data with no destroy notify, so the source must be destroyed before the
    // list is; the destructor does that first.
    g_source_set_callback(_source, G_SOURCE_FUNC(OnDeviceEvents), this, nullptr);
    // The thread-default context is returned with a reference of its own, dropped once
    // g_source_attach has taken its own.
    GMainContext* loop = g_main_context_ref_thread_default();
    g_source_attach(_source, loop);
    g_main_context_unref(loop);
  }
}

ZembaMSCDeviceList::~ZembaMSCDeviceList() {
  if (_source) {
    // Destroying detaches the source so the callback cannot run on a freed list; the unref drops
    // the reference from g_source_unix_fd_source_new.
    g_source_destroy(_source);
    g_source_unref(_source);
  }
}

std::vector<std::shared_ptr<ZembaMSCDevice>> ZembaMSCDeviceList::devices() const {
  std::lock_guard<std::mutex> hold(_lock);
  return _devices;
}

std::shared_ptr<ZembaMSCDevice> ZembaMSCDeviceList::mainDevice() const {
  std::lock_guard<std::mutex> hold(_lock);
  // The front is the earliest arrival still attached; null when the list is empty.
  return _devices.empty() ? nullptr : _devices.front();
}

void ZembaMSCDeviceList::addDevice(std::shared_ptr<ZembaMSCDevice> device) {
  std::lock_guard<std::mutex> hold(_lock);
  _devices.push_back(std::move(device));
}

void ZembaMSCDeviceList::removeDevice(const std::string& guid) {
  std::lock_guard<std::mutex> hold(_lock);
  auto it = std::find_if(_devices.begin(), _devices.end(),
                         [&](const auto& d) { return d->guid() == guid; });
  // A guid that was never listed, such as a non-camera SCSI device going away, leaves the list
  // unchanged.
  if (it != _devices.end()) _devices.erase(it);
}

void ZembaMSCDeviceList::deviceAppeared(const RegistryDevice& device) {
  const bool debug = IsMLogEnabled();
  // An absent optional compares unequal to "DVD", so a device without a type is skipped here.
  if (device.deviceType != "DVD") return;
  if (device.guid.empty()) {
    if (debug) MLog("Service does not have a guid for the SCSI task user client");
    return;
  }
  if (device.physicalInterconnect != "USB") return;
  if (!device.vendorName && !device.productName) return;  // no INQUIRY data at all
  if (debug)
    MLog("Detected device " + device.vendorName.value_or("(null)") + " " +
         device.productName.value_or("(null)"));
  bool makers = false;
  // The numeric USB id decides when present; the INQUIRY vendor name is only the fallback.
  if (device.idVendor) {
    auto id = ParseVendorId(*device.idVendor);
    if (!id) {
      if (debug) MLog("Vendor id is not a 16-bit number: " + *device.idVendor);
      return;
    }
    makers = *id == camera::kMakerUsbVendorId;
  } else {
    makers = device.vendorName == camera::kMakerVendorName;
  }
  if (!makers) return;
  // The simulated camera has no device node but carries its file instead.
  if (device.commandNode.empty() && !device.simulatedCameraFile) {
    if (debug) MLog("Could not get a service for scsi task");
    return;
  }
  if (!device.productName || device.productName->empty()) {
    if (debug) MLog("Device has no product name: " + device.guid);
    return;
  }
  {
    // A camera the scan found and udev also announces as added is skipped here.
    std::lock_guard<std::mutex> hold(_lock);
    for (const auto& known : _devices)
      if (known->guid() == device.guid) return;
  }
  // The lock is released before this call because addDevice locks the non-recursive mutex again.
  addDevice(std::make_shared<ZembaMSCDevice>(device, _registry.roots(), *device.productName,
                                             device.guid));
}

void ZembaMSCDeviceList::handleDeviceEvents() {
  if (!_events) return;
  // Any event other than a removal is re-read from sysfs; a device gone by then gives no
  // description and the event is dropped.
  for (const DeviceEvent& event : _events->Drain()) {
    if (event.action == DeviceEvent::Action::kRemoved) {
      removeDevice(event.guid);
    } else if (auto device = _registry.Describe(event.guid)) {
      deviceAppeared(*device);
    }
  }
}

}  // namespace lumen::mac
