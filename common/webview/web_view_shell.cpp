#include "common/webview/web_view_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <csignal>
#include <utility>
#include <vector>

#include "common/webview/bridge_scheme.h"
#include "common/webview/bridge_scheme_url.h"

namespace lumen::webview {

namespace {

// Runs before every page's own scripts. WebKit ignores window.close() once the page has history
// entries, and moveTo/moveBy/resizeBy would otherwise reach the window properties like resizeTo:
// the host lets only resizeTo through. Console lines travel to the host as messages.
constexpr char kTopFrameScript[] = R"js(
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers) return;
  window.close = function () { handlers.lumenClose.postMessage(null); };
  window.moveTo = function () {};
  window.moveBy = function () {};
  window.resizeBy = function () {};
})();
)js";

// Console lines travel to the host as messages, each with the script address and line of its
// caller, which the engine tells only through a stack trace: the first frame outside this
// wrapper. An error the page leaves uncaught is reported as an error line with its own place.
constexpr char kEveryFrameScript[] = R"js(
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !window.console) return;
  const send = (level, text, source, line) => {
    try { handlers.lumenConsole.postMessage([level, text, source || '', Number(line) || 0]); } catch (e) {}
  };
  // JavaScriptCore writes each frame as "name@address:line:column" (or "address:line:column").
  const caller = (stack) => {
    const frames = String(stack || '').split('\n').slice(1);
    for (const frame of frames) {
      const m = /^(?:[^@]*@)?(.+):(\d+):(\d+)$/.exec(frame);
      if (m && m[1] !== '[native code]') return [m[1], Number(m[2])];
    }
    return ['', 0];
  };
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...args) {
      const [source, line] = caller(new Error().stack);
      send(level, args.map(String).join(' '), source, line);
      return original.apply(this, args);
    };
  }
  window.addEventListener('error', (e) => {
    if (e && typeof e.message === 'string') send('error', e.message, e.filename, e.lineno);
  });
})();
)js";

const char* DialogKind(WebKitScriptDialog* dialog) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT: return "alert";
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: return "confirm";
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return "prompt";
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: return "beforeunload";
  }
  return "dialog";
}

std::string Text(const char* text) { return text ? text : ""; }

// WebKit starts every web process inside a bubblewrap sandbox and aborts the whole program when
// bubblewrap cannot set one up (inside a chroot, or where unprivileged user namespaces are off).
// One trial run of bubblewrap with the namespaces the web process gets tells in advance; where it
// fails, the web content runs unsandboxed, as WebKit itself does inside Flatpak, and the user is
// told once. The pages shown are only the bootstrap page and the maker's sites either way.
constexpr char kSandboxSwitch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
constexpr guint kSandboxTrialMs = 3000;

bool SandboxCanStart(std::string& why) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GSubprocess* trial = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
      &error, "/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc",
      "--unshare-uts", "--die-with-parent", "--", "/bin/true", nullptr);
  bool works = false;
  if (trial == nullptr) {
    why = error->message;
    g_error_free(error);
  } else {
    // Bounded: a trial that neither succeeds nor fails in time counts as failed.
    struct Wait {
      bool done = false;
      bool late = false;
    } wait;
    g_subprocess_wait_async(trial, nullptr,
                            [](GObject*, GAsyncResult*, gpointer data) { static_cast<Wait*>(data)->done = true; },
                            &wait);
    GSource* timer = g_timeout_source_new(kSandboxTrialMs);
    g_source_set_callback(
        timer, [](gpointer data) { static_cast<Wait*>(data)->late = true; return G_SOURCE_REMOVE; }, &wait, nullptr);
    g_source_attach(timer, context);
    while (!wait.done && !wait.late) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!wait.done) {
      g_subprocess_force_exit(trial);
      why = "bwrap did not finish in time";
      while (!wait.done) g_main_context_iteration(context, TRUE);
    } else if (g_subprocess_get_successful(trial)) {
      works = true;
    } else {
      GInputStream* err = g_subprocess_get_stderr_pipe(trial);
      char text[512] = {};
      gsize got = 0;
      g_input_stream_read_all(err, text, sizeof text - 1, &got, nullptr, nullptr);
      why = g_strstrip(text);
      if (why.empty()) why = "bwrap failed";
    }
    g_object_unref(trial);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return works;
}

bool IsNullOrEmpty(const char* text) { return text == nullptr || *text == '\0'; }

#ifdef GDK_WINDOWING_X11
// The window is a fixed-size dialog. X11 window managers learn that from hints, which GTK 4 no
// longer sets for a window without a parent: the dialog type, and Motif hints that leave moving
// and closing as the only functions and a border and title as the only decorations (no
// minimise, maximise or resize). Wayland has no such hints; there the non-resizable size is all.
// The class is set here too: GTK 4 names both parts of WM_CLASS after the program, where the
// desktop's convention is the name and its capitalised form.
void MarkAsX11Dialog(GdkSurface* surface) {
  if (!GDK_IS_X11_SURFACE(surface)) return;
  GdkDisplay* display = gdk_surface_get_display(surface);
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  const Window xid = gdk_x11_surface_get_xid(surface);

  if (const char* program = g_get_prgname(); !IsNullOrEmpty(program)) {
    std::string name = program, className = program;
    className[0] = g_ascii_toupper(className[0]);
    XClassHint hint{name.data(), className.data()};
    XSetClassHint(xdisplay, xid, &hint);
  }

  const Atom dialog = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  XChangeProperty(xdisplay, xid, gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_TYPE"),
                  XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dialog), 1);

  // The Motif hints' layout: flags, functions, decorations, input mode, status (longs on the wire).
  constexpr unsigned long kHintFunctions = 1UL << 0, kHintDecorations = 1UL << 1;
  constexpr unsigned long kFunctionMove = 1UL << 2, kFunctionClose = 1UL << 5;
  constexpr unsigned long kDecorBorder = 1UL << 1, kDecorTitle = 1UL << 3;
  const unsigned long motif[5] = {kHintFunctions | kHintDecorations, kFunctionMove | kFunctionClose,
                                  kDecorBorder | kDecorTitle, 0, 0};
  const Atom motifAtom = gdk_x11_get_xatom_by_name_for_display(display, "_MOTIF_WM_HINTS");
  XChangeProperty(xdisplay, xid, motifAtom, motifAtom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
}
#endif

}  // namespace

struct WebViewShell::Impl {
  WebViewOptions options;
  WebViewEvents events;
  std::unique_ptr<BridgeScheme> scheme;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  WebKitNetworkSession* session = nullptr;  // the view's, for its downloads
  int lastWidth = 0, lastHeight = 0;
  bool centrePending = false;
  std::string startPage;
  // A click or key press of the user reached the window and no new window has used it yet.
  bool inputUnused = false;

  static void OnInitializeExtensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string& dir = self->options.extensionDirectory;
    if (dir.empty()) return;
    webkit_web_context_set_web_process_extensions_directory(context, dir.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context, g_variant_new("(ss)", self->scheme ? self->scheme->BodyKey().c_str() : "",
                               self->startPage.c_str()));
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
      if (!self->events.response) return FALSE;
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(responseDecision);
      std::string url = Text(request ? webkit_uri_request_get_uri(request) : webkit_uri_response_get_uri(response));
      if (std::optional<std::string> original = FromBridgeSchemeUrl(url)) url = *original;
      if (!self->events.response(url, Text(webkit_uri_response_get_mime_type(response)))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // the engine's own course: show it, or download what it cannot show
    }
    // A new window is not a navigation of this window: the engine goes on to ask for the window,
    // which becomes the host's newWindowRequested.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url = Text(webkit_uri_request_get_uri(request));
    // A navigation the bridge answers arrives here once more under the scheme's address; the
    // filter judges the address the page asked for.
    if (std::optional<std::string> original = FromBridgeSchemeUrl(url)) url = *original;
    if (self->events.navigation && !self->events.navigation(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // The extension's report of a request that went to the network without reaching the scheme,
  // and the bodies it hands over ahead of their requests.
  static gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), kBodyMessage) == 0) {
      if (self->scheme) self->scheme->Deliver(message);
      return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), kPassedMessage) != 0) return FALSE;
    GVariant* value = webkit_user_message_get_parameters(message);
    if (self->options.core != nullptr && value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      self->options.core->Passed(g_variant_get_string(value, nullptr));
    return TRUE;
  }

  static void OnTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events.title) self->events.title(Text(webkit_web_view_get_title(view)));
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The engine says nothing when one page without a title follows another: the empty title
    // does not change. The commit of such a page is reported as a title change all the same.
    if (event == WEBKIT_LOAD_COMMITTED && self->events.title && IsNullOrEmpty(webkit_web_view_get_title(view)))
      self->events.title("");
    if (event == WEBKIT_LOAD_FINISHED && self->events.loadFinished)
      self->events.loadFinished(Text(webkit_web_view_get_uri(view)));
  }

  // WebKit asks for a new view for target=_blank links and window.open. None is ever made: the
  // host is told the address, and returning no view leaves the opener's window.open null.
  // The engine says whether a user's gesture led to the request, but one click lets a page's
  // handler ask any number of times; a real click or key press, seen here before the engine
  // gets it, vouches for one new window only, as a browser's pop-up blocker allows.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const bool clicked = webkit_navigation_action_is_user_gesture(action) && self->inputUnused;
    if (clicked) self->inputUnused = false;
    if (self->events.newWindowRequested)
      self->events.newWindowRequested(Text(request ? webkit_uri_request_get_uri(request) : nullptr), clicked);
    return nullptr;
  }

  // Every event of the window passes here before the view sees it; none is held back.
  static gboolean OnInput(GtkEventControllerLegacy*, GdkEvent* event, gpointer data) {
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN)
      static_cast<Impl*>(data)->inputUnused = true;
    return FALSE;
  }

  // Downloads are refused before a destination is chosen, so no file is ever created. The one
  // way a page saves a file is the bridge's download route.
  static void OnDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitURIRequest* request = webkit_download_get_request(download);
    // Should the engine ask for a destination all the same, it gets none.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* refused, const char*, gpointer) -> gboolean {
                       webkit_download_cancel(refused);
                       return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
    if (self->events.downloadRefused)
      self->events.downloadRefused(Text(request ? webkit_uri_request_get_uri(request) : nullptr));
  }

#ifdef GDK_WINDOWING_X11
  static void OnRealize(GtkWidget* window, gpointer data) {
    MarkAsX11Dialog(gtk_native_get_surface(GTK_NATIVE(window)));
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (GDK_IS_X11_SURFACE(surface))
      g_signal_connect(surface, "layout", G_CALLBACK(OnSurfaceLayout), data);
  }

  // The surface has taken a new size: a pending centring now knows the size to centre.
  static void OnSurfaceLayout(GdkSurface* surface, int width, int height, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->centrePending) return;
    if (width < self->lastWidth || height < self->lastHeight) return;  // not yet the new size
    self->centrePending = false;
    CentreX11Surface(surface, width, height);
  }

  static void CentreX11Surface(GdkSurface* surface, int width, int height) {
    GdkDisplay* display = gdk_surface_get_display(surface);
    GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
  }
#endif

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                               gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events.loadFailed) self->events.loadFailed(Text(uri), Text(error ? error->message : nullptr));
    return FALSE;
  }

  static void OnGeometry(WebKitWindowProperties* properties, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(properties, &geometry);
    if (geometry.width <= 0 || geometry.height <= 0) return;
    if (geometry.width == self->lastWidth && geometry.height == self->lastHeight) return;
    self->lastWidth = geometry.width;
    self->lastHeight = geometry.height;
    if (self->events.resizeRequested) self->events.resizeRequested(geometry.width, geometry.height);
  }

  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Handled without keeping a reference to the dialog: the engine ends the page's alert() as
    // soon as this returns.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_ALERT && self->events.alert &&
        self->events.alert(Text(webkit_script_dialog_get_message(dialog))))
      return TRUE;
    if (self->events.scriptDialog)
      self->events.scriptDialog(DialogKind(dialog), Text(webkit_script_dialog_get_message(dialog)));
    return FALSE;
  }

  static void RequestClose(Impl* self) {
    if (self->events.closeRequested) self->events.closeRequested();
  }

  static void OnPageClose(WebKitUserContentManager*, JSCValue*, gpointer data) {
    RequestClose(static_cast<Impl*>(data));
  }

  static void OnViewClose(WebKitWebView*, gpointer data) { RequestClose(static_cast<Impl*>(data)); }

  static gboolean OnWindowCloseRequest(GtkWindow*, gpointer data) {
    RequestClose(static_cast<Impl*>(data));
    return TRUE;  // the host decides; Quit ends the loop
  }

  static gboolean OnEscape(GtkWidget*, GVariant*, gpointer data) {
    RequestClose(static_cast<Impl*>(data));
    return TRUE;
  }

  static void OnConsole(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->events.consoleMessage || !jsc_value_is_array(value)) return;
    ConsoleMessage message;
    for (auto [index, text] : {std::pair{0u, &message.level}, std::pair{1u, &message.message},
                               std::pair{2u, &message.sourceUrl}}) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, index);
      if (!jsc_value_is_undefined(item)) {
        char* chars = jsc_value_to_string(item);
        *text = Text(chars);
        g_free(chars);
      }
      g_object_unref(item);
    }
    JSCValue* line = jsc_value_object_get_property_at_index(value, 3);
    if (jsc_value_is_number(line)) message.line = jsc_value_to_int32(line);
    g_object_unref(line);
    self->events.consoleMessage(message);
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->events.loadFailed)
      self->events.loadFailed(Text(webkit_web_view_get_uri(view)), "the web process ended");
  }

  // Files dropped on the window must not open in it: the view gets no drop targets at all.
  void RemoveDropTargets() {
    GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(view));
    std::vector<GtkEventController*> drops;
    for (guint i = 0; i < g_list_model_get_n_items(controllers); ++i) {
      auto* controller = static_cast<GtkEventController*>(g_list_model_get_item(controllers, i));
      if (GTK_IS_DROP_TARGET(controller) || GTK_IS_DROP_TARGET_ASYNC(controller))
        drops.push_back(controller);
      else
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    for (GtkEventController* controller : drops) {
      gtk_widget_remove_controller(GTK_WIDGET(view), controller);
      g_object_unref(controller);
    }
  }
};

Result<> WebViewShell::InitDisplay(const std::string& programName) {
  // Before the toolkit starts: GDK derives the X11 class from the program name once, at start.
  if (!programName.empty()) g_set_prgname(programName.c_str());
  if (gtk_init_check()) {
    // GTK adopts the user's locale; numbers in the bridge's answers keep the "C" decimal point.
    std::setlocale(LC_NUMERIC, "C");
    std::string sandboxWhy;
    if (g_getenv(kSandboxSwitch) == nullptr && !SandboxCanStart(sandboxWhy)) {
      // Set before any thread of ours or WebKit's reads the environment.
      g_setenv(kSandboxSwitch, "1", TRUE);
      std::fprintf(stderr, "%s: web content runs without its sandbox, which cannot be set up here (%s)\n",
                   program_invocation_short_name, sandboxWhy.c_str());
    }
    return {};
  }
  return Failure{ENXIO, "cannot open a display (DISPLAY and WAYLAND_DISPLAY name none that works)"};
}

WebViewShell::WebViewShell(WebViewOptions options, WebViewEvents events) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.options = std::move(options);
  d.events = std::move(events);
  d.loop = g_main_loop_new(nullptr, FALSE);

  d.context = webkit_web_context_new();
  if (!d.options.extensionDirectory.empty()) {
    // The sandbox's file list is fixed when the first web process is launched; the folder must
    // be exposed before that, or the process silently loads no extension.
    webkit_web_context_add_path_to_sandbox(d.context, d.options.extensionDirectory.c_str(), TRUE);
  }
  g_signal_connect(d.context, "initialize-web-process-extensions",
                   G_CALLBACK(Impl::OnInitializeExtensions), &d);
  if (d.options.core != nullptr) {
    d.scheme = std::make_unique<BridgeScheme>(*d.options.core, d.options.claims, d.options.admits);
    d.scheme->Register(d.context);
  }

  d.content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(d.content, "lumenClose", nullptr);
  webkit_user_content_manager_register_script_message_handler(d.content, "lumenConsole", nullptr);
  g_signal_connect(d.content, "script-message-received::lumenClose", G_CALLBACK(Impl::OnPageClose), &d);
  g_signal_connect(d.content, "script-message-received::lumenConsole", G_CALLBACK(Impl::OnConsole), &d);
  for (auto [source, frames] : {std::pair{kTopFrameScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME},
                                std::pair{kEveryFrameScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES}}) {
    WebKitUserScript* script = webkit_user_script_new(
        source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(d.content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without this WebKit drops window.open outside a user gesture before asking for a view, so
  // a page script's window.open would vanish without a trace. No window of ours ever opens (see
  // OnCreate); the host, told whether a click caused it, sends the address to the desktop's
  // browser or refuses it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  WebKitNetworkSession* session =
      d.options.ephemeralSession ? webkit_network_session_new_ephemeral() : nullptr;
  if (session != nullptr) {
    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context,
                                          "network-session", session, "user-content-manager", d.content,
                                          "settings", settings, nullptr));
    g_object_unref(session);
  } else {
    d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.context,
                                          "user-content-manager", d.content, "settings", settings,
                                          nullptr));
  }
  g_object_unref(settings);
  g_signal_connect(d.view, "decide-policy", G_CALLBACK(Impl::OnDecidePolicy), &d);
  g_signal_connect(d.view, "notify::title", G_CALLBACK(Impl::OnTitle), &d);
  g_signal_connect(d.view, "user-message-received", G_CALLBACK(Impl::OnUserMessage), &d);
  g_signal_connect(d.view, "load-changed", G_CALLBACK(Impl::OnLoadChanged), &d);
  g_signal_connect(d.view, "load-failed", G_CALLBACK(Impl::OnLoadFailed), &d);
  g_signal_connect(d.view, "script-dialog", G_CALLBACK(Impl::OnScriptDialog), &d);
  g_signal_connect(d.view, "close", G_CALLBACK(Impl::OnViewClose), &d);
  g_signal_connect(d.view, "create", G_CALLBACK(Impl::OnCreate), &d);
  g_signal_connect(d.view, "web-process-terminated", G_CALLBACK(Impl::OnWebProcessTerminated), &d);
  g_signal_connect(webkit_web_view_get_window_properties(d.view), "notify::geometry",
                   G_CALLBACK(Impl::OnGeometry), &d);
  d.session = WEBKIT_NETWORK_SESSION(g_object_ref(webkit_web_view_get_network_session(d.view)));
  g_signal_connect(d.session, "download-started", G_CALLBACK(Impl::OnDownloadStarted), &d);
  d.RemoveDropTargets();

  d.window = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(d.window);
  gtk_window_set_title(d.window, d.options.caption.c_str());
  // A dialog of fixed size: only the program sizes it (SetClientSize).
  gtk_window_set_resizable(d.window, FALSE);
  if (!d.options.iconDirectory.empty()) {
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(d.window))),
                                   d.options.iconDirectory.c_str());
  }
  if (!d.options.iconName.empty()) gtk_window_set_icon_name(d.window, d.options.iconName.c_str());
#ifdef GDK_WINDOWING_X11
  g_signal_connect_after(d.window, "realize", G_CALLBACK(Impl::OnRealize), &d);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // On Wayland GTK draws the title bar itself, with whatever buttons the desktop's layout names;
  // a dialog's title bar has a close button only.
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(d.window)))) {
    GtkWidget* titleBar = gtk_header_bar_new();
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(titleBar), ":close");
    gtk_window_set_titlebar(d.window, titleBar);
  }
#endif
  gtk_window_set_child(d.window, GTK_WIDGET(d.view));
  g_signal_connect(d.window, "close-request", G_CALLBACK(Impl::OnWindowCloseRequest), &d);
  // Escape closes the window before the page sees the key, as a dialog's cancel key does.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_add_shortcut(
      GTK_SHORTCUT_CONTROLLER(keys),
      gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                       gtk_callback_action_new(&Impl::OnEscape, &d, nullptr)));
  gtk_widget_add_controller(GTK_WIDGET(d.window), keys);
  GtkEventController* input = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(input, GTK_PHASE_CAPTURE);
  g_signal_connect(input, "event", G_CALLBACK(Impl::OnInput), &d);
  gtk_widget_add_controller(GTK_WIDGET(d.window), input);
}

WebViewShell::~WebViewShell() {
  Impl& d = *impl_;
  if (d.scheme) d.scheme->Drain(0);
  if (d.window) {
    g_signal_handlers_disconnect_by_data(d.window, &d);
    g_signal_handlers_disconnect_by_data(d.view, &d);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_window_properties(d.view), &d);
    g_signal_handlers_disconnect_by_data(d.content, &d);
    g_signal_handlers_disconnect_by_data(d.session, &d);
    gtk_window_destroy(d.window);
    g_object_unref(d.window);
  }
  if (d.session) g_object_unref(d.session);
  g_object_unref(d.content);
  g_object_unref(d.context);
  g_main_loop_unref(d.loop);
}

void WebViewShell::LoadUri(const std::string& url) { webkit_web_view_load_uri(impl_->view, url.c_str()); }

void WebViewShell::SetStartPage(const std::string& url) {
  Impl& d = *impl_;
  if (url == d.startPage) return;
  d.startPage = url;
  // Web processes started later get it with their initialisation data.
  webkit_web_context_send_message_to_all_extensions(
      d.context, webkit_user_message_new(kStartPageMessage, g_variant_new_string(url.c_str())));
}

void WebViewShell::SetTitle(const std::string& title) { gtk_window_set_title(impl_->window, title.c_str()); }

std::string WebViewShell::Uri() const { return Text(webkit_web_view_get_uri(impl_->view)); }

void WebViewShell::SetClientSize(int width, int height) {
  // The view fills the window, so the window's content size is the area the page sees. A window
  // the user cannot resize takes its content's size, so the view asks for exactly this size;
  // the default size says the same for the time before the window is first shown.
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), width, height);
  gtk_window_set_default_size(impl_->window, width, height);
  impl_->lastWidth = width;
  impl_->lastHeight = height;
}

void WebViewShell::Show() { gtk_window_present(impl_->window); }

bool WebViewShell::Visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->window)); }

void WebViewShell::CentreOnScreen() {
#ifdef GDK_WINDOWING_X11
  Impl& d = *impl_;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(d.window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) {
    // Not realised yet: the first layout at the requested size centres it.
    d.centrePending = GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(d.window)));
    return;
  }
  const int width = gdk_surface_get_width(surface), height = gdk_surface_get_height(surface);
  if (width >= d.lastWidth && height >= d.lastHeight) {
    Impl::CentreX11Surface(surface, width, height);
    return;
  }
  d.centrePending = true;  // the size changes first; the layout that follows centres it
#endif
}

void WebViewShell::ShowAlert(const std::string& title, const std::string& message) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_message_dialog_new(impl_->window, GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Closed by its button (or Escape); nothing else happens, and nobody waits for it.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkWidget* self, int, gpointer) {
    gtk_window_destroy(GTK_WINDOW(self));
  }), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

void WebViewShell::Post(std::function<void()> task) {
  auto* pending = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void WebViewShell::Quit() { g_main_loop_quit(impl_->loop); }

void WebViewShell::Run(const std::function<void()>& listening) {
  // SIGINT and SIGTERM close the window as the close button does, so the program still ends
  // cleanly when stopped from a terminal or by the session.
  auto onSignal = [](gpointer data) -> gboolean {
    Impl::RequestClose(static_cast<Impl*>(data));
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, onSignal, impl_.get());
  const guint terminate = g_unix_signal_add(SIGTERM, onSignal, impl_.get());
  // A window still hidden shows itself once its page has loaded; presenting it earlier would
  // show it before it has its size.
  auto onShowRequest = [](gpointer data) -> gboolean {
    GtkWindow* window = static_cast<Impl*>(data)->window;
    if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_window_present(window);
    return G_SOURCE_CONTINUE;
  };
  const guint show = g_unix_signal_add(SIGUSR1, onShowRequest, impl_.get());
  if (listening) listening();
  g_main_loop_run(impl_->loop);
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_source_remove(show);
}

bool WebViewShell::DrainBridge(int limitMs) { return !impl_->scheme || impl_->scheme->Drain(limitMs); }

void WebViewShell::SaveSnapshot(const std::string& pngPath, int delayMs,
                                std::function<void(bool ok)> done) {
  struct Pending {
    WebKitWebView* view;
    std::string path;
    std::function<void(bool)> done;
  };
  auto* pending = new Pending{impl_->view, pngPath, std::move(done)};
  g_object_ref(pending->view);
  g_timeout_add(static_cast<guint>(delayMs), [](gpointer data) -> gboolean {
    auto* pending = static_cast<Pending*>(data);
    webkit_web_view_get_snapshot(
        pending->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          GError* error = nullptr;
          GdkTexture* texture =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          bool ok = false;
          if (texture) {
            ok = gdk_texture_save_to_png(texture, pending->path.c_str());
            g_object_unref(texture);
          } else {
            g_clear_error(&error);
          }
          if (pending->done) pending->done(ok);
          g_object_unref(pending->view);
          delete pending;
        },
        pending);
    return G_SOURCE_REMOVE;
  }, pending);
}

}  // namespace lumen::webview
