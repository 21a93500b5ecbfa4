// camsim: creates, shows and edits a simulated camera. Programs use it when LUMEN_CAMERA_SIM
// names its file.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camera/vendor_pages.h"
#include "common/os/inherited_signals.h"
#include "common/scsi/simulated_camera.h"

namespace {

using lumen::scsi::SimCameraState;

constexpr const char* kUsage =
    "Usage: camsim create FILE [--model TEXT] [--caps N] [--mode HEX]\n"
    "  or:  camsim show FILE\n"
    "  or:  camsim set FILE KEY VALUE\n"
    "  or:  camsim --help | --version\n"
    "\n"
    "A simulated camera kept in FILE (JSON). Programs started with LUMEN_CAMERA_SIM=FILE talk to\n"
    "it instead of a real camera: it answers MODE SENSE(10) and MODE SELECT(10) for the USB mode\n"
    "page (0x25), the model page (0x26) and the time page (0x29), and refuses anything else as a\n"
    "device would.\n"
    "\n"
    "create   makes a new camera in FILE (an existing FILE is replaced).\n"
    "           --model TEXT  model string (default ZC-100)\n"
    "           --caps N      capability byte of the USB mode page, byte 16 (default 3)\n"
    "           --mode HEX    the 17 bytes the camera reports for page 0x25, header included,\n"
    "                         as 34 hex digits (as show prints them); --caps applies after it\n"
    "show     prints the camera's state as JSON: model, modePage, lastModeSelect (hex of the\n"
    "         last MODE SELECT parameter list received, or null), clock (the 14 digits of the\n"
    "         last time page, or null), mounted (its volume; unmounting clears it), ejected\n"
    "         (the tray was opened), and the switches below.\n"
    "set      changes one key:\n"
    "           model TEXT | caps N | modePage HEX\n"
    "           failSense true|false         every MODE SENSE fails (CHECK CONDITION)\n"
    "           refuseSelect true|false      every MODE SELECT is refused (CHECK CONDITION)\n"
    "           modelPageLength N|null       the model page reports this length (0-255),\n"
    "                                        padding the model with blanks: a long model page\n"
    "           refuseUnmount true|false     the volume is busy: unmounting it fails\n"
    "         Faults of every command (checked in this order):\n"
    "           commandsLeft N|null          answer N more commands, then be gone (unplugged):\n"
    "                                        commands fail (no device) and opening fails\n"
    "           timeOut true|false           every command times out (at once, no waiting)\n"
    "           checkCondition HEX|null      every command ends in CHECK CONDITION with these\n"
    "                                        sense bytes, e.g. 7000020000000000000000003a00\n"
    "           shortReply N|null            a reply carries at most N bytes (fewer than asked)\n"
    "           mounted true|false, ejected true|false\n"
    "           clock null, lastModeSelect null   forget what was received\n"
    "\n"
    "Exit status: 0 done, 1 the file could not be read or written, 2 bad usage.\n";

int Usage(const char* problem) {
  std::fprintf(stderr, "camsim: %s\n(see camsim --help)\n", problem);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "camsim: %s\n", message.c_str());
  return 1;
}

int Create(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("create needs a FILE");
  SimCameraState state;
  std::string mode, caps;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if ((opt == "--model" || opt == "--caps" || opt == "--mode") && i + 1 < args.size()) {
      const std::string& value = args[++i];
      if (opt == "--model") {
        if (auto set = lumen::scsi::SetSimCameraField(state, "model", value); !set.ok())
          return Usage(set.message().c_str());
      } else if (opt == "--caps") {
        caps = value;
      } else {
        mode = value;
      }
    } else {
      return Usage(("unknown or incomplete option " + opt).c_str());
    }
  }
  if (!mode.empty()) {
    if (auto set = lumen::scsi::SetSimCameraField(state, "modePage", mode); !set.ok())
      return Usage(("--mode: " + set.message()).c_str());
  }
  if (!caps.empty()) {
    if (auto set = lumen::scsi::SetSimCameraField(state, "caps", caps); !set.ok())
      return Usage(("--" + set.message()).c_str());
  }
  if (auto stored = lumen::scsi::StoreSimCamera(args[0], state); !stored.ok())
    return Fail(stored.message());
  return 0;
}

int Show(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("show needs exactly one FILE");
  auto state = lumen::scsi::LoadSimCamera(args[0]);
  if (!state.ok()) return Fail(state.message());
  std::printf("%s\n", lumen::scsi::SimCameraStateToJson(*state).c_str());
  return 0;
}

int Set(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage("set needs FILE KEY VALUE");
  // Check the value before touching the file, so a usage error never counts as a write error.
  SimCameraState probe;
  if (auto set = lumen::scsi::SetSimCameraField(probe, args[1], args[2]); !set.ok())
    return Usage(set.message().c_str());
  const lumen::Result<> stored = lumen::scsi::UpdateSimCamera(args[0], [&](SimCameraState& s) {
    return lumen::scsi::SetSimCameraField(s, args[1], args[2]).ok();
  });
  return stored.ok() ? 0 : Fail(stored.message());
}

}  // namespace

int main(int argc, char** argv) {
  lumen::os::ResetInheritedSignals();
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("camsim %s\n", LUMEN_VERSION);
    return 0;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "create") return Create(args);
  if (command == "show") return Show(args);
  if (command == "set") return Set(args);
  return Usage(("unknown command " + command).c_str());
}
