#include "win/sys/registry_watch.h"

#include <gio/gio.h>

#include <utility>

#include "win/sys/registry_store.h"

namespace lumen::win {

struct MachineRegistryWatch::Impl {
  std::function<void()> changed;
  GFileMonitor* monitor = nullptr;

  static void OnChanged(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->changed) self->changed();
  }
};

MachineRegistryWatch::MachineRegistryWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
  // The folder, not the file: a store write replaces the file by renaming a new one over it. A
  // folder that does not exist yet is watched for its creation by GIO itself.
  GFile* folder = g_file_new_for_path(MachineRegistryFolder().c_str());
  impl_->monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(folder);
  if (impl_->monitor != nullptr)
    g_signal_connect(impl_->monitor, "changed", G_CALLBACK(Impl::OnChanged), impl_.get());
}

MachineRegistryWatch::~MachineRegistryWatch() {
  if (impl_->monitor != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->monitor, impl_.get());
    g_file_monitor_cancel(impl_->monitor);
    g_object_unref(impl_->monitor);
  }
}

}  // namespace lumen::win
