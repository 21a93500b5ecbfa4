#include "mac/app/window/plx_window_controller.h"

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/net/page_policy.h"
#include "common/os/executable_path.h"
#include "common/webview/web_view_shell.h"
#include "mac/app/startup_handlers.h"
#include "mac/app/window/start_page_pattern.h"
#include "mac/app/window/window_claims.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/bridge/camera_url_protocol.h"
#include "mac/bridge/debug_logging.h"
#include "mac/camera/zemba_msc_device_list.h"
#include "mac/sys/system_log.h"
#include "mac/sys/user_defaults.h"

namespace lumen::mac {

namespace {

// Bridge requests still running when the window closes get this long to finish.
constexpr int kBridgeDrainMs = 2000;
// Time for the view to paint before a requested snapshot.
constexpr int kSnapshotDelayMs = 500;

std::filesystem::path ProgramFolder() {
  const std::optional<std::string> exe = lumen::os::ExecutablePath();
  return exe ? std::filesystem::path(*exe).parent_path() : std::filesystem::path(".");
}

std::optional<std::string> StartPageOverride() {
  return UserDefaults::Standard().StringForKey(kStartPageOverrideKey);
}

}  // namespace

std::string BuildMacBootstrapUrl() {
  const std::string path = (ProgramFolder() / "bootstrap" / "Bootstrap.html").lexically_normal().string();
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string url = uri ? uri : "file://" + path;
  g_free(uri);
  return url;
}

std::string MacWebExtensionFolder() { return (ProgramFolder().parent_path() / "lib" / "lumenmac").string(); }

bool OpenDisplay() {
  lumen::Result<> display = lumen::webview::WebViewShell::InitDisplay(kProgramName);
  if (display.ok()) return true;
  std::fprintf(stderr, "lumenmac: %s; use --headless to serve the bridge without a window\n",
               display.message().c_str());
  return false;
}

PLXWindowController::PLXWindowController(lumen::net::Interceptor& core, Options options)
    : options_(std::move(options)), whitelist_(BuildMacBootstrapUrl(), lumen::net::MakerDomains()) {
  lumen::webview::WebViewOptions view;
  view.caption = kWindowCaption;
  view.extensionDirectory = MacWebExtensionFolder();
  view.iconName = kProgramName;
  // A build keeps the icon theme beside the programs' folder; an installation has it in the
  // system's theme, which GTK searches anyway.
  view.iconDirectory = (ProgramFolder().parent_path() / "share" / "icons").string();
  // Nothing the page loads is kept on disk.
  view.ephemeralSession = true;
  view.core = &core;
  view.claims = [](const std::string& url) { return ClaimsForWindow(url); };
  // Only a page the window may show reaches the handlers; anything else gets 403.
  view.admits = [this](const lumen::webview::RequestSource& source) {
    // The user defaults are read from disk, so only for a page the whitelist alone refuses.
    if (PageMayUseBridge(whitelist_, source.document, source.origin, source.referer, std::nullopt) ||
        PageMayUseBridge(whitelist_, source.document, source.origin, source.referer, StartPageOverride()))
      return true;
    NSLog("Bridge refused for " + source.document + " (Origin: " + source.origin + ", Referer: " +
          source.referer + ")");
    return false;
  };
  std::error_code error;
  if (!std::filesystem::exists(view.extensionDirectory + "/liblumenmac-webext.so", error)) {
    std::fprintf(stderr,
                 "lumenmac: the bridge extension is missing from %s; the page's bridge requests "
                 "will go to the network\n",
                 view.extensionDirectory.c_str());
  }

  lumen::webview::WebViewEvents events;
  events.navigation = [this](const std::string& url) { return DecidePolicyForNavigation(url); };
  events.response = [this](const std::string& url, const std::string&) { return DecidePolicyForContent(url); };
  events.title = [this](const std::string& title) { DidReceiveTitle(title); };
  events.consoleMessage = [this](const lumen::webview::ConsoleMessage& message) { AddMessageToConsole(message); };
  events.alert = [this](const std::string& message) { return RunJavaScriptAlert(message); };
  events.resizeRequested = [this](int width, int height) { SetFrame(width, height); };
  events.loadFailed = [this](const std::string& url, const std::string& why) { DidFailLoading(url, why); };
  events.loadFinished = [this](const std::string& url) { DidFinishLoading(url); };
  // Files reach the disk only through the bridge's download route.
  events.downloadRefused = [](const std::string& url) { NSLog("Download refused for " + url); };
  // Closing the last window ends the program.
  events.closeRequested = [this] { webView_->Quit(); };
  webView_ = std::make_unique<lumen::webview::WebViewShell>(std::move(view), std::move(events));
  webView_->SetClientSize(kInitialWidth, kInitialHeight);

  // 1. Centred on the screen (2: the session above keeps no disk cache; 3: the start page
  // pattern is fixed).
  webView_->CentreOnScreen();
  // 4, 5. The URL protocol and the handlers, in their registration order.
  CameraURLProtocol::registerProtocol();
  RegisterStartupHandlers();
  // 6. The bootstrap page beside the program.
  if (IsMLogEnabled()) NSLog("Bootstrap: " + whitelist_.bootstrapUrl());
  // The extension replaces requests for the start page pattern by the configured override; it
  // learns the value now and again at every navigation decision.
  webView_->SetStartPage(StartPageOverride().value_or(""));
  // 7. The bootstrap page loads once the main loop runs. A broken installation without it
  // would show only the engine's error page, which does not say which file it wanted.
  if (gchar* file = g_filename_from_uri(whitelist_.bootstrapUrl().c_str(), nullptr, nullptr)) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
      std::fprintf(stderr, "lumenmac: no bootstrap page at %s (it belongs in bootstrap/ beside the program)\n", file);
    g_free(file);
  }
  webView_->LoadUri(whitelist_.bootstrapUrl());
  webView_->Show();
  // 9. The camera list starts watching for cameras (its notifications arrive on this loop).
  ZembaMSCDeviceList::sharedDeviceList();
  // 10. The USB mode handler's notification; termination is the end of Run.
  voldrop_.observe();
  // 11.
  log_ = UserDefaults::Standard().BoolForKey(kJavaScriptLoggingKey);
}

PLXWindowController::~PLXWindowController() = default;

int PLXWindowController::Run() {
  webView_->Run();
  if (!webView_->DrainBridge(kBridgeDrainMs)) NSLog("Closing with bridge requests still running");
  SetClockAtTermination();
  return 0;
}

bool PLXWindowController::DecidePolicyForNavigation(const std::string& url) {
  const std::optional<std::string> startUrl = StartPageOverride();
  override_ = startUrl.has_value();
  webView_->SetStartPage(startUrl.value_or(""));
  if (startUrl && QualifiesForOverride(url, startUrl)) {
    // The engine takes no new load while it decides: the start page loads right after.
    webView_->Post([this, target = *startUrl] { webView_->LoadUri(target); });
    return false;
  }
  if (whitelist_.AllowsNavigation(url, startUrl)) return true;
  if (IsMLogEnabled()) NSLog("Ignoring request " + url);
  return false;
}

bool PLXWindowController::DecidePolicyForContent(const std::string& url) {
  if (override_) {
    NSLog("Override allowing request for " + url);
    return true;
  }
  if (whitelist_.AllowsContent(url)) return true;
  NSLog("Ignoring request for " + url);
  return false;
}

void PLXWindowController::AddMessageToConsole(const lumen::webview::ConsoleMessage& message) {
  if (!log_) return;
  NSLog(message.sourceUrl + ", line " + std::to_string(message.line) + ": " + message.message);
}

bool PLXWindowController::RunJavaScriptAlert(const std::string& message) {
  webView_->ShowAlert(kAlertTitle, message);
  return true;  // the page goes on at once
}

// The page asks for a content size; the window takes it, is centred (the requested place is not
// kept), and shows if it was hidden.
void PLXWindowController::SetFrame(int width, int height) {
  webView_->SetClientSize(width, height);
  webView_->CentreOnScreen();
  if (!webView_->Visible()) webView_->Show();
}

void PLXWindowController::DidReceiveTitle(const std::string& title) {
  if (!title.empty()) webView_->SetTitle(title);
}

void PLXWindowController::DidFailLoading(const std::string& url, const std::string& error) {
  NSLog("Error loading " + (url.empty() ? std::string("*URL missing*") : url) + ": " + error);
}

void PLXWindowController::DidFinishLoading(const std::string& url) {
  if (options_.snapshotPath.empty() || snapshotTaken_ || !IsEqualToURL(url, whitelist_.bootstrapUrl())) return;
  snapshotTaken_ = true;
  const std::string path = options_.snapshotPath;
  webView_->SaveSnapshot(path, kSnapshotDelayMs, [path](bool ok) {
    if (!ok) std::fprintf(stderr, "lumenmac: could not save the snapshot %s\n", path.c_str());
  });
}

void PLXWindowController::SetClockAtTermination() { voldrop_.setClockAtTermination(); }

}  // namespace lumen::mac
