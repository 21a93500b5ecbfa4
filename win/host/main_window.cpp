#include "win/host/main_window.h"

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/os/executable_path.h"
#include "common/text/utf.h"
#include "common/webview/web_view_shell.h"
#include "win/handlers/start_page_request.h"
#include "win/host/page_admission.h"
#include "win/host/window_claims.h"
#include "win/sys/debug_output.h"
#include "win/sys/default_browser.h"
#include "win/sys/path_tokens.h"
#include "win/sys/registry_watch.h"

namespace lumen::win {

namespace {

// Bridge requests still running when the window closes get this long to finish.
constexpr int kBridgeDrainMs = 2000;
// Time for the view to paint at its new size before a requested snapshot.
constexpr int kSnapshotDelayMs = 500;

void Trace(const std::string& line) {
  OutputDebugStringW(text::Utf8ToWide(line + "\n").c_str());
}

// The canonical URL keeps blanks and other characters unescaped for comparison; the engine is
// given the escaped form of the same file URL.
std::string LoadableUrl(const std::wstring& canonical) {
  const std::string url = text::WideToUtf8(canonical);
  const std::string scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return url;
  char* escaped = g_uri_escape_string(url.c_str() + scheme.size(), "/:", TRUE);
  std::string result = scheme + escaped;
  g_free(escaped);
  return result;
}

}  // namespace

std::wstring BuildBootstrapUrl(const std::filesystem::path& page) {
  std::wstring path = text::Utf8ToWide(page.string());
  // An absolute path here starts with "/", which the "file:///" prefix already carries.
  std::wstring url = L"file:///" + (!path.empty() && path.front() == L'/' ? path.substr(1) : path);
  ExpandPathTokens(url, true);
  std::wstring canonical = CanonicalUrl(url);
  return canonical.empty() ? url : canonical;
}

std::string WebExtensionFolder() {
  const std::optional<std::string> exe = lumen::os::ExecutablePath();
  if (!exe) return {};
  return (std::filesystem::path(*exe).parent_path().parent_path() / "lib" / "lumenwin").string();
}

std::string IconThemeFolder() {
  const std::optional<std::string> exe = lumen::os::ExecutablePath();
  if (!exe) return {};
  return (std::filesystem::path(*exe).parent_path().parent_path() / "share" / "icons").string();
}

bool OpenDisplay() {
  lumen::Result<> display = lumen::webview::WebViewShell::InitDisplay(kProgramName);
  if (display.ok()) return true;
  std::fprintf(stderr, "lumenwin: %s; use --headless to serve the bridge without a window\n",
               display.message().c_str());
  return false;
}

CMainDlg::CMainDlg(lumen::net::Interceptor& core, Options options)
    : options_(std::move(options)),
      bootstrapUrl_(BuildBootstrapUrl(options_.bootstrapPage)),
      whitelist_(bootstrapUrl_, MakerDomains()) {
  lumen::webview::WebViewOptions view;
  view.caption = kWindowCaption;
  view.iconName = kIconName;
  view.iconDirectory = IconThemeFolder();
  view.extensionDirectory = WebExtensionFolder();
  view.core = &core;
  view.claims = ClaimsForWindow;
  view.admits = [this](const lumen::webview::RequestSource& source) {
    const BridgeRequester requester{source.document, source.origin, source.referer};
    // The configured start page is read only when the filter's own rules do not admit the page.
    if (PageMayUseBridge(whitelist_, requester, {}) ||
        PageMayUseBridge(whitelist_, requester, ConfiguredStartPage())) {
      return true;
    }
    Trace("bridge refused for " + source.document + " (Origin: " + source.origin +
          ", Referer: " + source.referer + ")");
    return false;
  };
  std::error_code error;
  if (view.extensionDirectory.empty() ||
      !std::filesystem::exists(view.extensionDirectory + "/liblumenwin-webext.so", error)) {
    std::fprintf(stderr,
                 "lumenwin: the bridge extension is missing from %s; the page's bridge requests "
                 "will go to the network\n",
                 view.extensionDirectory.c_str());
  }

  lumen::webview::WebViewEvents events;
  events.navigation = [this](const std::string& url) { return BeforeNavigate(url); };
  events.title = [this](const std::string& title) { TitleChange(title); };
  events.newWindowRequested = [this](const std::string& url, bool clicked) { NewWindow(url, clicked); };
  events.downloadRefused = [](const std::string& url) { Trace("download refused: " + url); };
  events.loadFinished = [this](const std::string& url) { DocumentComplete(url); };
  events.resizeRequested = [this](int width, int height) { ResizeTo(width, height); };
  events.closeRequested = [this] { Close(); };
  events.consoleMessage = [](const lumen::webview::ConsoleMessage& message) {
    Trace("console." + message.level + ": " + message.message);
  };
  events.scriptDialog = [](const std::string& kind, const std::string& message) {
    Trace("script " + kind + ": " + message);
  };
  events.loadFailed = [](const std::string& url, const std::string& why) {
    Trace("load failed: " + url + ": " + why);
  };
  shell_ = std::make_unique<lumen::webview::WebViewShell>(std::move(view), std::move(events));
  FollowStartPage();
  startPageWatch_ = std::make_unique<MachineRegistryWatch>([this] { FollowStartPage(); });
}

// The start-page route answers from this one machine-wide value, so the web process can tell
// its answer before a request leaves: a redirect to the value, or the network when it is empty.
void CMainDlg::FollowStartPage() {
  std::string current = text::WideToUtf8(ConfiguredStartPage());
  if (current == startPage_) return;
  startPage_ = std::move(current);
  Trace("start page: " + (startPage_.empty() ? std::string("none configured") : startPage_));
  shell_->SetStartPage(startPage_);
}

CMainDlg::~CMainDlg() = default;

int CMainDlg::Run() {
  // The window stays hidden until the bootstrap page has loaded and sized it.
  const std::string bootstrap = LoadableUrl(bootstrapUrl_);
  shell_->LoadUri(bootstrap);
  shell_->Run(options_.showable);
  if (!shell_->DrainBridge(kBridgeDrainMs)) Trace("closing with bridge requests still running");
  return 0;
}

bool CMainDlg::BeforeNavigate(const std::string& url) {
  if (!whitelist_.Allows(text::Utf8ToWide(url))) {
    Trace("navigation cancelled: " + url);
    return false;
  }
  // The start-page route turns this navigation into one to the configured page, which the
  // filter judges as it would any other.
  if (!startPage_.empty() && RouteForWindow(url) == WindowRoute::kStartPage &&
      !whitelist_.Allows(text::Utf8ToWide(startPage_))) {
    Trace("navigation cancelled: " + startPage_ + " (the start page for " + url + ")");
    return false;
  }
  return true;
}

void CMainDlg::DocumentComplete(const std::string& url) {
  if (!whitelist_.IsBootstrap(text::Utf8ToWide(url))) return;
  Trace("bootstrap page loaded: " + url);
  ResizeTo(kBootstrapWidth, kBootstrapHeight);
  if (!options_.snapshotPath.empty() && !snapshotTaken_) {
    snapshotTaken_ = true;
    const std::string path = options_.snapshotPath;
    shell_->SaveSnapshot(path, kSnapshotDelayMs, [path](bool ok) {
      if (!ok) std::fprintf(stderr, "lumenwin: could not save the snapshot %s\n", path.c_str());
    });
  }
}

void CMainDlg::TitleChange(const std::string& title) {
  if (!title.empty()) {
    pageNamedWindow_ = true;
    shell_->SetTitle(title);
    return;
  }
  // A page without a title is named by its address, so that it never keeps the caption of the
  // page before it; until some page has named the window, the program's caption stays.
  const std::string address = shell_->Uri();
  if (pageNamedWindow_ && !address.empty()) shell_->SetTitle(address);
}

// New windows take the desktop's default course: the address opens in the user's web browser,
// never in a window of ours. Only web addresses leave the program, and only one for each click
// of the user: a page's script alone opens nothing, as a browser's pop-up blocker allows.
void CMainDlg::NewWindow(const std::string& url, bool clicked) {
  if (!clicked) {
    Trace("new window refused: " + (url.empty() ? std::string("(no address)") : url) +
          " (not opened by a click)");
    return;
  }
  const bool started = OpenInDefaultBrowser(url, [url](const std::string& error) {
    if (!error.empty()) Trace("new window: the default browser did not open " + url + ": " + error);
  });
  Trace(started ? "new window: " + url + " goes to the default browser"
                : "new window refused: " + (url.empty() ? std::string("(no address)") : url) +
                      " is not an http or https address");
}

void CMainDlg::ResizeTo(int width, int height) {
  shell_->SetClientSize(width, height);
  if (!shown_) {
    shell_->Show();
    shown_ = true;
  }
}

void CMainDlg::Close() { shell_->Quit(); }

}  // namespace lumen::win
