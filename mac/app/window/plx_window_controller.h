#pragma once
// lumenmac's one window and its controller: it brings up the bridge (URL protocol, handlers,
// camera list), shows the bootstrap page from the "bootstrap" folder beside the program, keeps
// the window on the bootstrap page, the configured start page and the maker's sites, follows
// the page's title, size, alerts and console, and at the end hands the requested USB mode to
// voldrop. Bridge requests of its pages are answered in-process.
#include <memory>
#include <optional>
#include <string>

#include "common/net/bridge.h"
#include "mac/app/voldrop_hand_off.h"
#include "mac/app/window/window_whitelist.h"

namespace lumen::webview {
class WebViewShell;
struct ConsoleMessage;
}

namespace lumen::mac {

inline constexpr char kWindowCaption[] = "Zemba Software Downloader";
// The name the desktop knows the program by (WM_CLASS, Wayland's app_id, lumenmac.desktop), and
// its icon's in the hicolor theme.
inline constexpr char kProgramName[] = "lumenmac";
inline constexpr char kJavaScriptLoggingKey[] = "EnableJavaScriptLogging";
inline constexpr char kAlertTitle[] = "Javascript Alert";
// The window's content size until the page sets one.
inline constexpr int kInitialWidth = 557;
inline constexpr int kInitialHeight = 372;

// The bootstrap page: "bootstrap/Bootstrap.html" in the folder that holds the running program,
// as a file URL (escaped where a URL must be).
std::string BuildMacBootstrapUrl();
// lib/lumenmac beside the program's folder: the web-process extension.
std::string MacWebExtensionFolder();

class PLXWindowController {
 public:
  struct Options {
    std::string snapshotPath;  // when set, a PNG of the bootstrap page once it has loaded
  };

  // Start-up: everything up to the bootstrap page's load request, in the program's order.
  PLXWindowController(lumen::net::Interceptor& core, Options options);
  ~PLXWindowController();
  PLXWindowController(const PLXWindowController&) = delete;
  PLXWindowController& operator=(const PLXWindowController&) = delete;

  // Runs until the window is closed, then the termination steps; the result is the exit code.
  int Run();

 private:
  bool DecidePolicyForNavigation(const std::string& url);
  bool DecidePolicyForContent(const std::string& url);
  void AddMessageToConsole(const lumen::webview::ConsoleMessage& message);
  bool RunJavaScriptAlert(const std::string& message);
  void SetFrame(int width, int height);
  void DidReceiveTitle(const std::string& title);
  void DidFailLoading(const std::string& url, const std::string& error);
  void DidFinishLoading(const std::string& url);
  void SetClockAtTermination();

  Options options_;
  std::unique_ptr<lumen::webview::WebViewShell> webView_;
  WindowWhitelist whitelist_;
  VoldropHandOff voldrop_;
  bool override_ = false;  // a start page override was configured at the last navigation decision
  bool log_ = false;       // log the page's console lines
  bool snapshotTaken_ = false;
};

// The window path of lumenmac: false (with a line on standard error) when there is no display.
bool OpenDisplay();

}  // namespace lumen::mac
