#include "mac/sys/disk_unmount.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <type_traits>

#include "common/scsi/simulated_camera.h"

namespace lumen::mac {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Mount table fields escape blanks, tabs, line feeds and backslashes as three octal digits.
std::string DecodeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// udisks2 names a block device's object after the kernel name, other bytes as _xx.
std::string UdisksObjectPath(const std::string& blockName) {
  std::string path = "/org/freedesktop/UDisks2/block_devices/";
  for (unsigned char c : blockName) {
    if (std::isalnum(c)) {
      path += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      path += hex;
    }
  }
  return path;
}

enum class UdisksOutcome { kUnmounted, kFailed, kUnavailable };

// GIO's D-Bus client, loaded the first time a disk is unmounted rather than when the program
// starts: linking it costs every command (defaults, --help, the headless bridge) the set-up of
// GIO and the libraries it brings, for a call that only voldrop and the eject route make.
struct GioLibrary {
  GDBusConnection* (*bus_get_sync)(GBusType type, GCancellable* cancellable, GError** error);
  GVariant* (*connection_call_sync)(GDBusConnection* connection, const gchar* bus_name,
                                    const gchar* object_path, const gchar* interface_name,
                                    const gchar* method_name, GVariant* parameters,
                                    const GVariantType* reply_type, GDBusCallFlags flags,
                                    gint timeout_msec, GCancellable* cancellable, GError** error);
  gchar* (*error_get_remote_error)(const GError* error);
  GQuark (*error_quark)();
  void (*object_unref)(gpointer object);
};

// Loaded once (thread-safe); nullptr when GIO cannot be loaded, and then no bus is used.
const GioLibrary* LoadGio() {
  static const GioLibrary* const library = []() -> const GioLibrary* {
    void* handle = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static GioLibrary gio;
    bool complete = true;
    auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      complete = complete && function != nullptr;
    };
    bind(gio.bus_get_sync, "g_bus_get_sync");
    bind(gio.connection_call_sync, "g_dbus_connection_call_sync");
    bind(gio.error_get_remote_error, "g_dbus_error_get_remote_error");
    bind(gio.error_quark, "g_dbus_error_quark");
    bind(gio.object_unref, "g_object_unref");  // GObject, which GIO brings
    return complete ? &gio : nullptr;  // the library stays loaded for the program's life
  }();
  return library;
}

// Asks udisks2 to unmount the file system on `blockName`; kUnavailable when there is no system
// bus, no udisks2 on it, or udisks2 does not know the device.
UdisksOutcome UdisksUnmount(const std::string& blockName, std::chrono::milliseconds limit,
                            std::string* detail) {
  const GioLibrary* gio = LoadGio();
  if (gio == nullptr) return UdisksOutcome::kUnavailable;
  GError* error = nullptr;
  GDBusConnection* bus = gio->bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return UdisksOutcome::kUnavailable;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  const int timeoutMs = static_cast<int>(std::max<long long>(1, limit.count()));
  GVariant* reply = gio->connection_call_sync(
      bus, "org.freedesktop.UDisks2", UdisksObjectPath(blockName).c_str(),
      "org.freedesktop.UDisks2.Filesystem", "Unmount", g_variant_new("(a{sv})", &options),
      nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  gio->object_unref(bus);
  if (reply) {
    g_variant_unref(reply);
    return UdisksOutcome::kUnmounted;
  }
  UdisksOutcome outcome = UdisksOutcome::kFailed;
  gchar* remote = gio->error_get_remote_error(error);
  const std::string name = remote ? remote : "";
  g_free(remote);
  if (name == "org.freedesktop.UDisks2.Error.NotMounted") {
    outcome = UdisksOutcome::kUnmounted;
  } else if (const GQuark dbus = gio->error_quark();
             g_error_matches(error, dbus, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(error, dbus, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
             g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
             g_error_matches(error, dbus, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    outcome = UdisksOutcome::kUnavailable;
  } else if (detail) {
    *detail = "udisks2 could not unmount " + blockName + ": " + error->message;
  }
  g_error_free(error);
  return outcome;
}

struct Attempt {
  bool ok = false;
  std::string detail;  // why not
};

// Unmounts one file system: through udisks2, else with umount2.
Attempt UnmountOne(const std::string& blockName, const std::string& mountPoint,
                   std::chrono::milliseconds limit) {
  Attempt a;
  const UdisksOutcome byService = UdisksUnmount(blockName, limit, &a.detail);
  if (byService != UdisksOutcome::kUnavailable) {
    a.ok = byService == UdisksOutcome::kUnmounted;
    return a;
  }
  a.ok = ::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0;
  if (!a.ok) a.detail = "umount2 " + mountPoint + ": " + std::strerror(errno);
  return a;
}

// The attempt runs on a thread of its own, so that a bus or a file system that does not answer
// cannot hold us past `limit`; such a thread is left behind and finishes on its own.
Attempt UnmountOneBounded(const std::string& blockName, const std::string& mountPoint,
                          std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<Attempt()>>(
      [=] { return UnmountOne(blockName, mountPoint, limit); });
  std::future<Attempt> done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready)
    return {false, "unmounting " + mountPoint + " did not finish in time"};
  return done.get();
}

}  // namespace

std::vector<MountEntry> ReadMountTable(const std::string& path) {
  std::vector<MountEntry> table;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, mountPoint;
    if (!(fields >> source >> mountPoint)) continue;
    table.push_back({DecodeMountField(source), DecodeMountField(mountPoint)});
  }
  return table;
}

std::vector<MountEntry> MountsOfDevice(const RegistryDevice& device, const RegistryRoots& roots,
                                       const std::vector<MountEntry>& table) {
  std::vector<MountEntry> mine;
  for (const MountEntry& entry : table) {
    for (const std::string& name : device.blockNames) {
      const std::string node = (fs::path(roots.dev) / name).string();
      // The table may name the node by another path (/dev/disk/by-label/...).
      const bool same = entry.source == node ||
                        (entry.source.rfind('/', 0) == 0 && !Canonical(node).empty() &&
                         Canonical(entry.source) == Canonical(node));
      if (same) {
        mine.push_back(entry);
        break;
      }
    }
  }
  return mine;
}

int UnmountDevice(const RegistryDevice& device, const RegistryRoots& roots,
                  std::chrono::milliseconds limit, std::string* detail) {
  if (device.simulatedCameraFile) {
    Result<> unmounted = scsi::UnmountSimCamera(*device.simulatedCameraFile);
    if (!unmounted.ok() && detail) *detail = unmounted.message();
    return unmounted.ok() ? 0 : -1;
  }
  const auto deadline = Clock::now() + limit;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  // Innermost mounts first, so that a mount on top of another never keeps it busy.
  std::vector<MountEntry> mounts = MountsOfDevice(device, roots, ReadMountTable(roots.mountTable));
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (remaining().count() == 0) {
      if (detail) *detail = "no time left to unmount " + it->mountPoint;
      return -1;
    }
    const std::string resolved = Canonical(it->source);
    const std::string blockName = fs::path(resolved.empty() ? it->source : resolved).filename().string();
    Attempt attempt = UnmountOneBounded(blockName, it->mountPoint, remaining());
    if (!attempt.ok) {
      if (detail) *detail = attempt.detail;
      return -1;
    }
  }
  return 0;
}

}  // namespace lumen::mac
