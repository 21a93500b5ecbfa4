#include "win/sys/device_discovery.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "win/sys/camera_io.h"

namespace lumen::win {

namespace fs = std::filesystem;

namespace {

// Whether the device at `inSys` (a canonical sysfs path) hangs below a USB controller.
bool AttachedThroughUsb(const fs::path& inSys, const std::string& sysRoot) {
  std::error_code ec;
  const fs::path relative = inSys.lexically_relative(fs::canonical(sysRoot, ec));
  for (const auto& part : relative)
    if (part.string().rfind("usb", 0) == 0) return true;
  return false;
}

}  // namespace

std::optional<std::string> ResolveCameraDevicePath(const std::string& path, std::string* error,
                                                   const std::string& sysRoot,
                                                   const std::string& devRoot) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
  std::error_code ec;
  if (S_ISCHR(st.st_mode)) {
    const std::string number =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const fs::path inSys = fs::canonical(fs::path(sysRoot) / "dev" / "char" / number, ec);
    if (ec || !AttachedThroughUsb(inSys, sysRoot))
      return fail(path + ": device " + number + " is not attached through USB");
    return path;
  }

  const dev_t device = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
  const std::string number =
      std::to_string(major(device)) + ":" + std::to_string(minor(device));
  fs::path disk = fs::canonical(fs::path(sysRoot) / "dev" / "block" / number, ec);
  if (ec) return fail(path + ": no disk backs it (device " + number + ")");
  if (fs::exists(disk / "partition", ec)) disk = disk.parent_path();
  const std::string name = disk.filename().string();
  if (!AttachedThroughUsb(disk, sysRoot))
    return fail(path + ": disk " + name + " is not attached through USB");

  // The disk's SCSI generic node, when the kernel gave it one.
  for (const auto& entry : fs::directory_iterator(disk / "device" / "scsi_generic", ec)) {
    const fs::path sg = fs::path(devRoot) / entry.path().filename();
    if (fs::exists(sg, ec)) return sg.string();
  }
  const fs::path node = fs::path(devRoot) / name;
  if (!fs::exists(node, ec)) return fail(path + ": disk " + name + " has no node in " + devRoot);
  return node.string();
}

std::string CurrentDirectoryPath() {
  char cwd[PATH_MAX] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
  return cwd;
}

}  // namespace lumen::win
