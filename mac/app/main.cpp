// lumenmac: the Mac program's bridge. Headless here: the window needs the web view, which this
// build does not have yet; the bridge is served through the loopback proxy.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/net/proxy.h"
#include "common/os/inherited_signals.h"
#include "mac/app/startup_handlers.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/mac_interceptor.h"
#include "mac/sys/defaults_command.h"
#include "mac/sys/user_defaults.h"

namespace {

constexpr const char* kUsage =
    "usage: lumenmac [--headless]\n"
    "       lumenmac defaults read [KEY] | write KEY [-string|-bool|-int|-float] VALUE | delete [KEY]\n"
    "       lumenmac --help | --version\n"
    "\n"
    "  --headless  serve the bridge without a window: the first line on standard output is\n"
    "              LUMEN_PROXY=<url>, a proxy URL for `curl -x` or a browser; stop with SIGINT\n"
    "              or SIGTERM.\n"
    "  defaults    read and change the program's user defaults (StartPageUrl,\n"
    "              EnableDebugLogging, ...), in the manner of the Mac `defaults` command.\n";

int Serve(bool headless_asked) {
  if (!headless_asked)
    std::cerr << "lumenmac: this build has no window; serving the bridge headless. Point a browser's "
                 "proxy at the LUMEN_PROXY URL printed on standard output.\n";
  lumen::mac::CameraURLProtocol::registerProtocol();
  lumen::mac::RegisterStartupHandlers();
  lumen::mac::MacInterceptor core;
  return lumen::net::ServeHeadless(core);
}

}  // namespace

int main(int argc, char** argv) {
  lumen::os::ResetInheritedSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "defaults")
    return lumen::mac::RunDefaultsCommand({args.begin() + 1, args.end()}, std::cout, std::cerr);
  bool headless = false;
  for (const auto& a : args) {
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
  return Serve(headless);
}
