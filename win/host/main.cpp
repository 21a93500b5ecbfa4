// lumenwin's process entry: single-instance guard, debug log, camera clock, then the window (or,
// headless, the bridge behind a loopback proxy) until the program is asked to end.
//
// Built twice. `lumenwin` has no window: the registry command, --help, --version and the
// headless bridge start without loading the web engine and GTK (which cost a command about
// 15 times its own work in the dynamic loader alone). When a window is wanted it replaces itself
// with `lumenwin-window` from its own folder, the same program with the window built in, in the
// same process. A second program rather than a library loaded on demand: the window path and
// the rest then share no copy of any static state across a loading boundary.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/net/proxy.h"
#include "common/os/console_text.h"
#include "common/os/executable_path.h"
#include "common/os/inherited_signals.h"
#include "common/os/spawn.h"
#include "win/bridge/win_interceptor.h"
#include "win/camera/camera_device.h"
#include "win/handlers/download_state.h"
#include "win/host/bootstrap_page.h"
#include "win/host/bridge_routes.h"
#if LUMEN_WINDOW
#include "win/host/main_window.h"
#endif
#include "win/sys/debug_log.h"
#include "win/sys/named_mutex.h"
#include "win/sys/reg_command.h"

namespace {

constexpr wchar_t kInstanceMutex[] = L"_!VELDMARKMUTEX!_";

struct Options {
  bool headless = false;
  std::string snapshotPath;
  lumen::net::PagePolicy pages;  // which pages the headless proxy serves
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "Usage: lumenwin [--headless [--allow-origin ORIGIN]... [--allow-host HOST]...\n"
               "                [--allow-file-pages] | --snapshot FILE.png]\n"
               "  or:  lumenwin reg query|add|delete|import|export ...   (see lumenwin reg --help)\n"
               "\n"
               "Opens the camera setup window on the bootstrap page and answers the page's bridge\n"
               "service in this process. The page is bootstrap/Bootstrap.html under the current\n"
               "directory when there is one, else the one beside the program (a line on standard\n"
               "error says so); with neither, lumenwin says so and exits with status 1.\n"
               "\n"
               "  --headless   no window: serve the bridge through a loopback HTTP proxy only.\n"
               "               The first line on standard output is\n"
               "               LUMEN_PROXY=http://lumen:SECRET@127.0.0.1:PORT, usable as is with\n"
               "               `curl -x`; the program serves until SIGINT or SIGTERM. The proxy\n"
               "               serves the bootstrap page itself at http://localhost/ and fetches\n"
               "               only pages of the maker's domains and of loopback; the bridge\n"
               "               answers only that page, the maker's pages and named origins.\n"
               "  --allow-origin ORIGIN\n"
               "               (with --headless, repeatable) let pages of ORIGIN (such as\n"
               "               http://127.0.0.1:5173) use the bridge, for page development\n"
               "  --allow-host HOST\n"
               "               (with --headless, repeatable) also fetch pages from HOST\n"
               "  --allow-file-pages\n"
               "               (with --headless) let local file pages use the bridge; any\n"
               "               sandboxed frame can then too\n"
               "  --snapshot FILE.png\n"
               "               save a picture of the bootstrap page once the window shows it\n"
               "  --help       show this help and exit\n"
               "  --version    show the version and exit\n"
               "\n"
               "Only one instance runs at a time; a second one asks the first to bring its window to\n"
               "the front and exits at once.\n"
               "A file \"debug_output.txt\" in the current directory switches the debug log on.\n");
}

// Returns -1 to go on, or the exit code to leave with.
int ParseArguments(const std::vector<std::string>& args, Options& options) {
  const std::size_t argc = args.size();
  std::string_view headlessOnly;  // the first option given that only the headless proxy uses
  // The value of option `args[i]`, or nothing (said on standard error) when it has none: a
  // following option is no value, so `--snapshot --headless` names no file "--headless".
  auto value = [&](std::size_t& i, const char* what) -> const std::string* {
    if (i + 1 < argc && !args[i + 1].empty() && args[i + 1][0] != '-') return &args[++i];
    std::fprintf(stderr, "lumenwin: %s needs %s\n", args[i].c_str(), what);
    return nullptr;
  };
  for (std::size_t i = 1; i < argc; ++i) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("lumenwin %s\n", LUMEN_VERSION);
      return 0;
    }
    if (arg == "--headless") {
      options.headless = true;
      continue;
    }
    if (arg == "--allow-host") {
      const std::string* host = value(i, "a host name (such as 127.0.0.1)");
      if (!host) return 2;
      options.pages.AllowHost(*host);
      if (headlessOnly.empty()) headlessOnly = arg;
      continue;
    }
    if (arg == "--allow-origin") {
      const std::string* origin = value(i, "a web origin (such as http://127.0.0.1:5173)");
      if (!origin) return 2;
      if (!options.pages.AllowOrigin(*origin)) {
        std::fprintf(stderr, "lumenwin: '%s' is no web origin (such as http://127.0.0.1:5173)\n",
                     origin->c_str());
        return 2;
      }
      if (headlessOnly.empty()) headlessOnly = arg;
      continue;
    }
    if (arg == "--allow-file-pages") {
      options.pages.AllowFilePages(true);
      if (headlessOnly.empty()) headlessOnly = arg;
      continue;
    }
    if (arg == "--snapshot") {
      const std::string* file = value(i, "a file to save the picture in (--snapshot FILE.png)");
      if (!file) return 2;
      options.snapshotPath = *file;
      continue;
    }
    std::fprintf(stderr, "lumenwin: unknown argument '%s'\n", args[i].c_str());
    PrintUsage(stderr);
    return 2;
  }
  // Said rather than ignored: the window admits only its own pages and the maker's, whatever
  // these ask for, and a headless proxy takes no pictures.
  if (!options.headless && !headlessOnly.empty()) {
    std::fprintf(stderr, "lumenwin: %.*s works only with --headless (the window serves no proxy)\n",
                 static_cast<int>(headlessOnly.size()), headlessOnly.data());
    return 2;
  }
  if (options.headless && !options.snapshotPath.empty()) {
    std::fprintf(stderr, "lumenwin: --snapshot needs the window; there is none with --headless\n");
    return 2;
  }
  return -1;
}

// Serves the bridge until the program is asked to end; the result is the exit code.
int Serve(const Options& options, const std::filesystem::path& bootstrapPage,
          lumen::win::WinInterceptor& core, lumen::win::NamedMutex& instance) {
  if (options.headless) {
    // Should a handler hold the stop up (a device that does not answer), the process ends
    // anyway, with its debug log closed as on a clean stop.
    // The bootstrap folder is the window's: the one that holds the page the window would load.
    return lumen::net::ServeHeadless(core, [] { lumen::win::CloseDebugLog(); }, options.pages,
                                     bootstrapPage.parent_path());
  }
#if LUMEN_WINDOW
  // The window: no listening socket; its pages reach the bridge inside the engine.
  lumen::win::CMainDlg window(core, lumen::win::CMainDlg::Options{
                                        bootstrapPage, options.snapshotPath,
                                        [&instance] { instance.AnnounceWindow(); }});
  return window.Run();
#else
  (void)instance;
  return 1;  // never reached: the window path has become lumenwin-window before
#endif
}

#if !LUMEN_WINDOW
// Becomes lumenwin-window (beside this program), with the same arguments; returns only on failure.
int ReplaceWithWindowProgram(const std::vector<std::string>& args) {
#ifdef _WIN32
  // No embedded web engine is built for Windows here: the bridge serves headless only.
  (void)args;
  std::fprintf(stderr, "lumenwin: this build has no window; run lumenwin --headless\n");
  return 1;
#else
  const std::optional<std::string> self = lumen::os::ExecutablePath();
  const std::string window =
      (self ? std::filesystem::path(*self).parent_path() : std::filesystem::path(".")) / "lumenwin-window";
  const lumen::Failure failure = lumen::os::ReplaceProgram(window, args);
  std::fprintf(stderr, "lumenwin: cannot open the window: %s\n", failure.message.c_str());
  return 1;
#endif
}
#endif

int Run(const Options& options, lumen::win::NamedMutex& instance) {
#if LUMEN_WINDOW
  if (!options.headless && !lumen::win::OpenDisplay()) return 1;
#endif
  // Without its page the window would only show the engine's error page, and stay open on it.
  const lumen::win::BootstrapPage page = lumen::win::FindBootstrapPage();
  if (!page.message.empty()) std::fprintf(stderr, "%s\n", page.message.c_str());
  if (page.file.empty()) return 1;
  lumen::win::OpenDebugLog();
  lumen::win::CameraSetDateTime();  // once per start; no camera is no reason not to serve
  int result;
  {
    lumen::win::WinInterceptor core{lumen::win::RouteTable(lumen::win::BridgeRoutes())};
    result = Serve(options, page.file, core, instance);
  }
  // A normal stop leaves no half-downloaded installer behind.
  lumen::win::StopDownloadForExit(5000);
  // As with a window that cannot be created, a bridge that never started leaves the log as is.
  if (result == 0) lumen::win::CloseDebugLog();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  lumen::os::ResetInheritedSignals();
  lumen::os::UseUtf8Console();
  const std::vector<std::string> args = lumen::os::ProgramArguments(argc, argv);
  // The administrator's registry command runs beside a serving instance, so before the guard.
  if (args.size() >= 2 && args[1] == "reg")
    return lumen::win::RunRegCommand(std::vector<std::string>(args.begin() + 2, args.end()));
  Options options;
  if (int exitCode = ParseArguments(args, options); exitCode >= 0) return exitCode;
#if !LUMEN_WINDOW
  if (!options.headless) return ReplaceWithWindowProgram(args);
#endif

  // One instance at a time: a second one says so, asks the first to bring its window to the
  // front, and ends at once with exit code 0.
  lumen::win::NamedMutex instance = lumen::win::NamedMutex::Create(kInstanceMutex);
  if (!instance.owned()) {
    if (instance.lastError() != lumen::win::kErrorAlreadyExists) {
      std::fprintf(stderr, "lumenwin: cannot create the instance lock %s (error %u)\n",
                   instance.path().c_str(), static_cast<unsigned>(instance.lastError()));
    } else if (instance.AskOwnerToShowWindow()) {
      std::fprintf(stderr, "lumenwin: another instance is already running; its window was asked to come to the front\n");
    } else {
      std::fprintf(stderr, "lumenwin: another instance is already running\n");
    }
    return 0;
  }
  return Run(options, instance);
}
