#pragma once
// Notice that the machine-wide registry root may have changed, as a program on the platform gets
// it from RegNotifyChangeKeyValue: the window follows the administrator's start page this way.
#include <functional>
#include <memory>

namespace lumen::win {

class MachineRegistryWatch {
 public:
  // `changed` runs on the main context of the thread that makes the watch (the window's loop),
  // after the root's file was written, replaced or removed, also when its folder appears later.
  // It may be called when nothing that matters changed: the caller reads what it needs again.
  explicit MachineRegistryWatch(std::function<void()> changed);
  ~MachineRegistryWatch();
  MachineRegistryWatch(const MachineRegistryWatch&) = delete;
  MachineRegistryWatch& operator=(const MachineRegistryWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumen::win
