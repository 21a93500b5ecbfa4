// voldrop: applies the USB mode that the page asked lumenmac for, and the current time, to every
// attached camera, and unmounts and ejects each. lumenmac starts a copy of it when it quits.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "common/text/utf.h"
#include "mac/bridge/json_text.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/sys/file_manager.h"
#include "mac/sys/property_list.h"
#include "mac/sys/system_log.h"

namespace {

using namespace lumen::mac;

constexpr const char* kUsage =
    "Usage: voldrop [PARAMS]\n"
    "  or:  voldrop --help | --version\n"
    "\n"
    "Waits two seconds, then for every attached camera: unmounts its volume (a camera that cannot\n"
    "be unmounted is left alone), sets its clock to the current time, writes the USB mode that\n"
    "PARAMS asks for (when a PARAMS file is given), and ejects it.\n"
    "\n"
    "PARAMS is a property list (XML or binary) holding a dictionary with the booleans cameraMode,\n"
    "startupMode, memoryMode, powerDown and permanent and the integer autowakeDelay; lumenmac\n"
    "writes it as VoldropParams.plist in the user's private temporary folder. Further arguments\n"
    "are ignored. A first argument that starts with \"-\" is an option, not a file (write a file\n"
    "of such a name as ./-NAME). Messages go to the system log and standard error.\n"
    "\n"
    "Exit status: 0 the work ran (with or without cameras), 2 an unknown option, 255 (-1) the\n"
    "argument is unusable, 254 (-2) PARAMS is not a dictionary property list, 253 (-3) the work\n"
    "ended in an error.\n";

// The parameter file as a dictionary; nothing when it is not one, and then why not.
std::optional<Dictionary> LoadParams(const std::string& path, std::string* why) {
  std::string bytes;
  if (!ReadFile(path, &bytes, why)) return std::nullopt;
  if (bytes.empty()) {
    *why = "empty";
    return std::nullopt;
  }
  auto root = PropertyListFromData(bytes);
  if (!root) {
    *why = "not a property list";
    return std::nullopt;
  }
  if (!root->IsDictionary()) {
    *why = "a property list that holds no dictionary";
    return std::nullopt;
  }
  return root->AsDictionary();
}

int Run(int argc, char** argv) {
  std::optional<Dictionary> params;
  if (argc < 2) {
    NSLog("No params file specified.");
  } else {
    const std::string path = argv[1];
    // The path must be text: bytes that are not UTF-8 do not name the file the caller meant.
    if (lumen::text::WideToUtf8(lumen::text::Utf8ToWide(path)) != path) {
      NSLog("No params file specified.");
      return -1;
    }
    std::string why;
    params = LoadParams(path, &why);
    if (!params) {
      NSLog("Could not load params file.");
      NSLog("Params file \"" + path + "\": " + why + ".");
      return -2;
    }
    NSLog("Params: " + JsonStringValue(*params));
  }

  // lumenmac is still quitting when we start; give it and the camera a moment.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  ZembaMSCDeviceList& list = ZembaMSCDeviceList::sharedDeviceList();
  const auto devices = list.devices();
  if (devices.empty()) {
    NSLog("Could not find any devices.");
    return 0;
  }
  for (const auto& device : devices) {
    const int status = device->unmountMedia();
    if ((status & 0xFFFF) != 0) {
      NSLog("Could not unmount, error = " + std::to_string(static_cast<std::int16_t>(status & 0xFFFF)) + ".");
      continue;
    }
    device->setDateTime(std::chrono::system_clock::now());
    if (params) device->setUSBModeDictionary(*params);
    device->ejectTray();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("voldrop %s\n", LUMEN_VERSION);
    return 0;
  }
  // An option mistyped must not be taken for the parameter file (and the cameras then handled
  // without the mode the caller meant).
  if (argc >= 2 && argv[1][0] == '-') {
    std::fprintf(stderr, "voldrop: unknown option '%s'\nUsage: voldrop [PARAMS] | --help | --version\n",
                 argv[1]);
    return 2;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    NSLog(std::string("Terminating with exception: ") + e.what());
    return -3;
  }
}
