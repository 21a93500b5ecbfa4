#pragma once
// The attached cameras, kept current: a first scan of the device registry, then arrivals and
// removals as the registry announces them, delivered on the main loop (GLib main context) that
// was the thread's default when the list was made. Until that loop runs, the list stays as the
// first scan found it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mac/camera/zemba_msc_device.h"
#include "mac/sys/device_registry.h"

typedef struct _GSource GSource;

namespace lumen::mac {

class ZembaMSCDeviceList {
 public:
  // The process's list, made on first use with the registry of the environment and udev's
  // device events; never destroyed.
  static ZembaMSCDeviceList& sharedDeviceList();

  // `events` may be null: the list then keeps its first scan.
  ZembaMSCDeviceList(DeviceRegistry registry, std::unique_ptr<DeviceEventSource> events);
  ~ZembaMSCDeviceList();
  ZembaMSCDeviceList(const ZembaMSCDeviceList&) = delete;
  ZembaMSCDeviceList& operator=(const ZembaMSCDeviceList&) = delete;

  // The cameras in order of arrival. A copy: the watching thread may change the list meanwhile.
  std::vector<std::shared_ptr<ZembaMSCDevice>> devices() const;
  std::shared_ptr<ZembaMSCDevice> mainDevice() const;

  void addDevice(std::shared_ptr<ZembaMSCDevice> device);
  // Removes the first camera with this guid.
  void removeDevice(const std::string& guid);

  // One registry device appeared: listed when it is one of the maker's cameras on USB.
  void deviceAppeared(const RegistryDevice& device);
  // Reads the waiting events and applies them.
  void handleDeviceEvents();

 private:
  DeviceRegistry _registry;
  std::unique_ptr<DeviceEventSource> _events;
  GSource* _source = nullptr;
  mutable std::mutex _lock;
  std::vector<std::shared_ptr<ZembaMSCDevice>> _devices;
};

}  // namespace lumen::mac
