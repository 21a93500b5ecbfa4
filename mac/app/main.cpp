// lumenmac: the Mac program's bridge. Headless here: the window needs the web view, which this
// build does not have yet; the bridge is served through the loopback proxy.
#include <glib.h>

#include <cstring>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include "common/net/proxy.h"
#include "common/os/inherited_signals.h"
#include "mac/app/startup_handlers.h"
#include "mac/app/voldrop_hand_off.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/sys/defaults_command.h"
#include "mac/sys/user_defaults.h"

namespace {

constexpr const char* kUsage =
    "usage: lumenmac [--headless] [--allow-host HOST]...\n"
    "       lumenmac defaults read [KEY] | write KEY [-string|-bool|-int|-float] VALUE | delete [KEY]\n"
    "       lumenmac --help | --version\n"
    "\n"
    "  --headless  serve the bridge without a window: the first line on standard output is\n"
    "              LUMEN_PROXY=<url>, a proxy URL for `curl -x` or a browser; stop with SIGINT\n"
    "              or SIGTERM. Stopping starts voldrop (from beside this program) for the\n"
    "              attached cameras, with the USB mode the page asked for. The proxy\n"
    "              fetches only pages of the maker's domains and of loopback, and the bridge\n"
    "              answers only pages from there.\n"
    "  --allow-host HOST  (repeatable) also serve pages from HOST, for page development.\n"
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

int Serve(bool headless_asked, lumen::net::PagePolicy pages) {
  if (!headless_asked)
    std::cerr << "lumenmac: this build has no window; serving the bridge headless. Point a browser's "
                 "proxy at the LUMEN_PROXY URL printed on standard output.\n";
  lumen::mac::CameraURLProtocol::registerProtocol();
  lumen::mac::VoldropHandOff voldrop;
  voldrop.observe();
  lumen::mac::ZembaMSCDeviceList::sharedDeviceList();  // the first scan, before handlers bind
  int status = 0;
  {
    DeviceWatch watch;
    lumen::mac::RegisterStartupHandlers();
    lumen::mac::MacInterceptor core;
    status = lumen::net::ServeHeadless(core, nullptr, std::move(pages));
  }
  // A normal stop is this build's "terminate": hand the requested mode to voldrop. A bridge
  // that never started is no session to end.
  if (status == 0) voldrop.setClockAtTermination();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  lumen::os::ResetInheritedSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "defaults")
    return lumen::mac::RunDefaultsCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
  bool headless = false;
  lumen::net::PagePolicy pages;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--allow-host" && i + 1 < args.size()) {
      pages.AllowHost(args[++i]);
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
    std::cerr << "lumenmac: unknown argument " << a << "\n" << kUsage;
    return 2;
  }
  lumen::mac::UserDefaults::Standard().RecoverUnreadable();
  return Serve(headless, std::move(pages));
}
