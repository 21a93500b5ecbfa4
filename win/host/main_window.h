#pragma once
// lumenwin's main window: one web view that loads the bootstrap page, follows the page's title
// and size, keeps navigation on the bootstrap page and the maker's sites, and ends the program
// when the page or the user closes it. Bridge requests of its pages are answered in-process.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/bridge.h"
#include "win/host/navigation_whitelist.h"

namespace lumen::webview {
class WebViewShell;
}

namespace lumen::win {

class MachineRegistryWatch;

inline constexpr char kWindowCaption[] = "Zemba Software Downloader";
// The name the desktop knows the program by (WM_CLASS, Wayland's app_id, lumenwin.desktop) and
// the icon it shows, from the hicolor theme.
inline constexpr char kProgramName[] = "lumenwin";
inline constexpr char kIconName[] = "lumenwin";
inline constexpr int kBootstrapWidth = 557;
inline constexpr int kBootstrapHeight = 372;

// "file:///" + the bootstrap page's absolute path (FindBootstrapPage), with folder tokens
// expanded, forward slashes, and canonicalised (escapes decoded) as the navigation filter
// compares URLs.
std::wstring BuildBootstrapUrl(const std::filesystem::path& page);

// The folder holding lumenwin's web-process extension: lib/lumenwin beside the folder of the
// running executable (as the system reports it, never through the current directory).
std::string WebExtensionFolder();

// The icon theme folder of a build: share/icons beside the folder of the running executable,
// which holds hicolor/scalable/apps/lumenwin.svg. An installation has the icon in the system's
// theme, which GTK searches anyway.
std::string IconThemeFolder();

class CMainDlg {
 public:
  struct Options {
    std::filesystem::path bootstrapPage;  // the page FindBootstrapPage found
    std::string snapshotPath;  // when set, a PNG of the bootstrap page once it is shown
    // Runs once the window takes another instance's request to come to the front.
    std::function<void()> showable;
  };

  CMainDlg(lumen::net::Interceptor& core, Options options);
  ~CMainDlg();
  CMainDlg(const CMainDlg&) = delete;
  CMainDlg& operator=(const CMainDlg&) = delete;

  // Loads the bootstrap page and runs until the window is closed; the result is the exit code.
  int Run();

 private:
  bool BeforeNavigate(const std::string& url);
  void DocumentComplete(const std::string& url);
  void TitleChange(const std::string& title);
  void NewWindow(const std::string& url, bool clicked);
  void ResizeTo(int width, int height);
  void Close();
  // Hands the configured start page to the window's bridge transport, again on every change.
  void FollowStartPage();

  Options options_;
  std::wstring bootstrapUrl_;
  NavigationWhitelist whitelist_;
  std::unique_ptr<lumen::webview::WebViewShell> shell_;
  std::unique_ptr<MachineRegistryWatch> startPageWatch_;
  std::string startPage_;  // as last handed to the transport
  bool shown_ = false;
  bool pageNamedWindow_ = false;  // a page's title has replaced the program's caption
  bool snapshotTaken_ = false;
};

// The window path of lumenwin: false (with a line on standard error) when there is no display.
bool OpenDisplay();

}  // namespace lumen::win
