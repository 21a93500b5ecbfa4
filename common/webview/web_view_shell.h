#pragma once
// One top-level window holding one embedded web view (WebKitGTK 6.0, GTK 4). The shell turns the
// engine's signals into the host's events and the host's commands into engine calls; it decides
// nothing itself. Shared by both hosts; WebKit and GTK stay inside the .cpp files.
//
// Bridge transport: the web-process extension decides where each request goes before it loads.
// Requests the flavour's bridge answers are rewritten to a custom scheme and answered here
// through the flavour's Interceptor on worker threads; nothing listens on a socket. Everything
// else (and the start page's redirect target) the engine loads itself, at its own address. A
// request that reaches the scheme and is declined after all (the configured start page changed
// meanwhile) is fetched from the network (libsoup) and answered with what the network said.
#include <functional>
#include <memory>
#include <string>

#include "common/net/bridge.h"
#include "common/result.h"

namespace lumen::webview {

// A line the page wrote to its console (or an error it left uncaught), with where it came from:
// the script's address and line as the engine's stack reports them (empty and 0 when unknown).
struct ConsoleMessage {
  std::string level;  // log, info, warn, error, debug
  std::string message;
  std::string sourceUrl;
  int line = 0;
};

struct WebViewEvents {
  // Every navigation of every frame (not a new window's); false cancels it silently.
  std::function<bool(const std::string& url)> navigation;
  // The response to a navigation of any frame, with the address it was requested at (a bridge
  // address given back as the page wrote it) and its MIME type. False ignores it (the frame
  // stops loading); true, or no handler, leaves the engine's own course: show it, or start a
  // download for what it cannot show or what the site calls an attachment, which the shell
  // refuses (see downloadRefused).
  std::function<bool(const std::string& url, const std::string& mime)> response;
  // The page's title as the engine reports it, empty for a page without one; also reported at
  // the commit of each page whose title is empty, so a host never keeps the last page's caption.
  std::function<void(const std::string& title)> title;
  // The window's close button, the Escape key, the page closing its window, SIGINT or SIGTERM.
  std::function<void()> closeRequested;
  // window.resizeTo(width, height) of the main frame (moveTo, moveBy, resizeBy never arrive).
  std::function<void(int width, int height)> resizeRequested;
  // alert, confirm, prompt and the leave-page question; the engine shows its own dialog, unless
  // `alert` below took the alert.
  std::function<void(const std::string& kind, const std::string& message)> scriptDialog;
  // The page's alert(): true when the host shows it itself (ShowAlert); the page's alert() then
  // returns at once instead of waiting for the engine's dialog to be dismissed.
  std::function<bool(const std::string& message)> alert;
  std::function<void(const ConsoleMessage& message)> consoleMessage;
  std::function<void(const std::string& url)> loadFinished;
  std::function<void(const std::string& url, const std::string& error)> loadFailed;
  // A link with a target of its own or window.open asked for a new window, with the address it
  // would show (as the engine reports it: possibly about:blank, javascript: or empty). The shell
  // never opens a window of its own; the host decides where the address goes. `clicked` is true
  // for the first new window after each click or key press of the user that the engine itself
  // counts as the window's cause; false for a page's script acting alone, and for every further
  // window the same click is made to ask for (a page cannot fake either).
  std::function<void(const std::string& url, bool clicked)> newWindowRequested;
  // The engine started a download (a response it cannot show, an attachment, <a download>): the
  // shell cancelled it before anything was written. The bridge's download route is the one way a
  // page saves a file; otherwise a page could leave any file, under a name of its choosing, in
  // the user's home (the engine's default folder when there is no download folder).
  std::function<void(const std::string& url)> downloadRefused;
};

// Who asks for a bridge answer: the window's top document (a bridge-scheme address given back as
// the page wrote it) and the request's own Origin and Referer headers (empty when absent).
struct RequestSource {
  std::string document;
  std::string origin;
  std::string referer;
};

struct WebViewOptions {
  std::string caption;             // the window's title until the page sets one
  // The window's icon, looked up by name in the icon theme, which also searches `iconDirectory`
  // (a folder laid out as a theme root: hicolor/scalable/apps/NAME.svg). Either may be empty.
  std::string iconName;
  std::string iconDirectory;
  std::string extensionDirectory;  // folder holding only the web-process extension library
  // An ephemeral network session: cookies, cache and storage live in memory only and end with
  // the window; nothing the page loads is written to a disk cache. Otherwise the default
  // session, which keeps them in the user's data and cache folders.
  bool ephemeralSession = false;
  lumen::net::Interceptor* core = nullptr;                 // the flavour's bridge core
  std::function<bool(const std::string& url)> claims;      // the same test as the extension's
  // Whether the page behind a claimed request may use the bridge; a refused one gets 403 and
  // reaches no handler. Empty: every page may.
  std::function<bool(const RequestSource& source)> admits;
};

class WebViewShell {
 public:
  // Opens the display named by the environment. Fails, with a one-line reason, when there is
  // none; no other call may be made then. `programName` names the program to the desktop: X11's
  // WM_CLASS is (name, Name) and Wayland's app_id is the name, which a desktop entry of the same
  // name matches. It is taken here because the toolkit fixes the class when it starts.
  static Result<> InitDisplay(const std::string& programName);

  WebViewShell(WebViewOptions options, WebViewEvents events);
  ~WebViewShell();
  WebViewShell(const WebViewShell&) = delete;
  WebViewShell& operator=(const WebViewShell&) = delete;

  void LoadUri(const std::string& url);
  // The configured start page the extension redirects start-page requests to (empty: none, and
  // such requests load from their own address). Takes effect for requests sent from now on.
  void SetStartPage(const std::string& url);
  void SetTitle(const std::string& title);
  // The address of the page shown (or being loaded), as the engine reports it; empty before any.
  std::string Uri() const;
  // Makes the area the page sees exactly `width` by `height` pixels; the window follows. The user
  // cannot resize the window: it is a fixed-size dialog that only the program sizes.
  void SetClientSize(int width, int height);
  void Show();
  bool Visible() const;
  // Places the window in the middle of its monitor, now and again whenever its size changes
  // until it is shown at the new size. Under X11 the program moves its own window; a Wayland
  // compositor places windows itself and does not let a client choose, so there it does nothing.
  void CentreOnScreen();
  // A dialog on the window, titled `title`, with `message` and one "OK" button, as a warning.
  // Returns at once: nothing waits for the button, which only closes the dialog.
  void ShowAlert(const std::string& title, const std::string& message);
  // Runs `task` on the main loop after the current event (for commands that the engine does not
  // take from inside its own signal, such as a load while it decides on a navigation).
  void Post(std::function<void()> task);
  // Ends Run after the current event. Requests still inside the bridge are not waited for here.
  void Quit();
  // Runs the main loop until Quit; SIGINT and SIGTERM arrive as close requests meanwhile, and
  // SIGUSR1 (another instance of the program) brings a shown window to the front. `listening`
  // runs once all three are taken, before the loop starts.
  void Run(const std::function<void()>& listening = {});
  // After `delayMs` (time to paint), saves what the view shows as a PNG; `done` runs on the main
  // loop with the result.
  void SaveSnapshot(const std::string& pngPath, int delayMs, std::function<void(bool ok)> done);

  // Stops taking bridge requests and waits up to `limitMs` for running ones; false when some
  // are still inside the interceptor, which must then outlive this shell.
  bool DrainBridge(int limitMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumen::webview
