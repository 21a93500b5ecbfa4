// lumenmac: the Mac program, its window with the bridge inside, or (--headless) the bridge alone
// behind a loopback proxy.
//
// Built twice, as lumenwin is. `lumenmac` has no window: defaults, --help, --version and the
// headless bridge start without loading the web engine and GTK. When a window is wanted it
// replaces itself with `lumenmac-window` from its own folder, the same program with the window
// built in, in the same process.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "common/net/proxy.h"
#include "common/os/executable_path.h"
#include "common/os/inherited_signals.h"
#include "common/os/spawn.h"
#include "mac/app/startup_handlers.h"
#include "mac/app/voldrop_hand_off.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/sys/defaults_command.h"
#include "mac/sys/user_defaults.h"
#if LUMEN_WINDOW
#include "mac/app/window/plx_window_controller.h"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: lumenmac [--snapshot FILE.png]\n"
    "  or:  lumenmac --headless [--allow-origin ORIGIN]... [--allow-host HOST]... [--allow-file-pages]\n"
    "  or:  lumenmac defaults read [KEY] | write KEY [-string|-bool|-int|-float] VALUE | delete [KEY]\n"
    "  or:  lumenmac --help | --version\n"
    "\n"
    "Opens the camera setup window on the bootstrap page (bootstrap/Bootstrap.html in the folder\n"
    "that holds this program) and answers the page's bridge service in this process. Closing the\n"
    "window starts voldrop (from beside this program) for the attached cameras, with the USB\n"
    "mode the page asked for.\n"
    "\n"
    "  --snapshot FILE.png  save a picture of the bootstrap page once it has loaded.\n"
    "  --headless  serve the bridge without a window: the first line on standard output is\n"
    "              LUMEN_PROXY=<url>, a proxy URL for `curl -x` or a browser; stop with SIGINT\n"
    "              or SIGTERM. Stopping starts voldrop (from beside this program) for the\n"
    "              attached cameras, with the USB mode the page asked for. The proxy\n"
    "              serves the bootstrap page itself at http://localhost/ and fetches only\n"
    "              pages of the maker's domains and of loopback; the bridge answers only\n"
    "              that page, the maker's pages and named origins.\n"
    "  --allow-origin ORIGIN  (repeatable) let pages of ORIGIN (such as http://127.0.0.1:5173)\n"
    "              use the bridge, for page development.\n"
    "  --allow-host HOST  (repeatable) also fetch pages from HOST.\n"
    "  --allow-file-pages  let local file pages use the bridge; any sandboxed frame can then too.\n"
    "  defaults    read and change the program's user defaults (StartPageUrl,\n"
    "              EnableDebugLogging, ...), in the manner of the Mac `defaults` command.\n";

// Without a window nothing runs the main loop that camera arrivals and removals are delivered
// on; this thread does, for as long as the bridge serves.
class DeviceWatch {
 public:
  DeviceWatch() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  ~DeviceWatch() {
    // Quit from inside the loop: a quit that came before the thread started running it would
    // be forgotten, and the join would wait for ever.
    GSource* stop = g_idle_source_new();
    auto quit = [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    };
    g_source_set_callback(stop, quit, loop_, nullptr);
    g_source_attach(stop, g_main_loop_get_context(loop_));
    g_source_unref(stop);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

int ServeBridgeHeadless(lumen::net::PagePolicy pages) {
  lumen::mac::CameraURLProtocol::registerProtocol();
  lumen::mac::VoldropHandOff voldrop;
  voldrop.observe();
  lumen::mac::ZembaMSCDeviceList::sharedDeviceList();  // the first scan, before handlers bind
  int status = 0;
  {
    DeviceWatch watch;
    lumen::mac::RegisterStartupHandlers();
    lumen::mac::MacInterceptor core;
    // The bootstrap folder is the window's: bootstrap/ beside the program.
    const std::optional<std::string> self = lumen::os::ExecutablePath();
    const std::filesystem::path folder =
        (self ? std::filesystem::path(*self).parent_path() : std::filesystem::path(".")) / "bootstrap";
    status = lumen::net::ServeHeadless(core, nullptr, std::move(pages), folder);
  }
  // A normal stop is this mode's "terminate": hand the requested mode to voldrop. A bridge
  // that never started is no session to end.
  if (status == 0) voldrop.setClockAtTermination();
  return status;
}

#if LUMEN_WINDOW
int ServeWindow(const std::string& snapshotPath) {
  if (!lumen::mac::OpenDisplay()) return 1;
  lumen::mac::MacInterceptor core;
  lumen::mac::PLXWindowController controller(core, {snapshotPath});
  return controller.Run();
}
#else
// Becomes lumenmac-window (beside this program), with the same arguments; returns only on failure.
int ReplaceWithWindowProgram(int argc, char** argv) {
  const std::optional<std::string> self = lumen::os::ExecutablePath();
  const std::string window =
      (self ? std::filesystem::path(*self).parent_path() : std::filesystem::path(".")) / "lumenmac-window";
  const lumen::Failure failure = lumen::os::ReplaceProgram(window, std::vector<std::string>(argv, argv + argc));
  std::fprintf(stderr, "lumenmac: cannot open the window: %s\n", failure.message.c_str());
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  lumen::os::ResetInheritedSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "defaults")
    return lumen::mac::RunDefaultsCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
  bool headless = false;
  std::string snapshotPath;
  lumen::net::PagePolicy pages;
  std::string headlessOnly;  // the first option given that only the headless proxy uses
  // The value of option `args[i]`, or nothing (said on standard error) when it has none: a
  // following option is no value, so `--snapshot --headless` names no file "--headless".
  auto value = [&](std::size_t& i, const char* what) -> const std::string* {
    if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') return &args[++i];
    std::cerr << "lumenmac: " << args[i] << " needs " << what << "\n";
    return nullptr;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--allow-host") {
      const std::string* host = value(i, "a host name (such as 127.0.0.1)");
      if (!host) return 2;
      pages.AllowHost(*host);
      if (headlessOnly.empty()) headlessOnly = a;
      continue;
    }
    if (a == "--allow-origin") {
      const std::string* origin = value(i, "a web origin (such as http://127.0.0.1:5173)");
      if (!origin) return 2;
      if (!pages.AllowOrigin(*origin)) {
        std::cerr << "lumenmac: '" << *origin << "' is no web origin (such as http://127.0.0.1:5173)\n";
        return 2;
      }
      if (headlessOnly.empty()) headlessOnly = a;
      continue;
    }
    if (a == "--allow-file-pages") {
      pages.AllowFilePages(true);
      if (headlessOnly.empty()) headlessOnly = a;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "lumenmac " << LUMEN_VERSION << "\n";
      return 0;
    }
    if (a == "--headless") {
      headless = true;
      continue;
    }
    if (a == "--snapshot") {
      const std::string* file = value(i, "a file to save the picture in (--snapshot FILE.png)");
      if (!file) return 2;
      snapshotPath = *file;
      continue;
    }
    std::cerr << "lumenmac: unknown argument " << a << "\n" << kUsage;
    return 2;
  }
  // Said rather than ignored: the window admits only its own pages and the maker's, whatever
  // these ask for, and a headless proxy takes no pictures.
  if (!headless && !headlessOnly.empty()) {
    std::cerr << "lumenmac: " << headlessOnly << " works only with --headless (the window serves no proxy)\n";
    return 2;
  }
  if (headless && !snapshotPath.empty()) {
    std::cerr << "lumenmac: --snapshot needs the window; there is none with --headless\n";
    return 2;
  }
#if !LUMEN_WINDOW
  if (!headless) return ReplaceWithWindowProgram(argc, argv);
#endif
  lumen::mac::UserDefaults::Standard().RecoverUnreadable();
  if (headless) return ServeBridgeHeadless(std::move(pages));
#if LUMEN_WINDOW
  return ServeWindow(snapshotPath);
#else
  return 1;  // never reached: the window path has become lumenmac-window before
#endif
}
