// The baseline of the window benchmarks: the least a WebKitGTK 6.0 program does to show a page:
// one window, one web view, one load.
//   lumen_bench_minimal_webview FILE_URL
//     prints "loaded" on standard output when the page has loaded, then exits.
//   lumen_bench_minimal_webview --scheme PAGE_FILE BODY
//     registers the custom scheme "bench" and answers it itself: bench://page/ with the page's
//     bytes (text/html), any other bench:// address with BODY (text/plain). Loads bench://page/
//     and, when the page's title starts with "done", prints the title and exits: the page's
//     bridge round trip without a bridge, for comparison with the programs' in-engine bridge.
//   lumen_bench_minimal_webview --scheme-from-file PAGE_FILE BODY
//     the same, but the page is loaded from its file:// address, as the programs' bootstrap
//     page is, so each of its requests to the scheme is cross-origin (the scheme is registered
//     as CORS-enabled and its answers carry Access-Control-Allow-Origin: *), as a page's
//     requests to the bridge are.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct SchemeState {
  std::string page;
  std::string body;
  bool cors = false;
};

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer loop) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

void OnTitle(WebKitWebView* view, GParamSpec*, gpointer loop) {
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || std::strncmp(title, "done", 4) != 0) return;
  std::printf("%s\n", title);
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<SchemeState*>(data);
  const bool page = std::strcmp(webkit_uri_scheme_request_get_path(request), "/") == 0;
  const std::string& text = page ? state->page : state->body;
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(text.data(), text.size()),
                                                             static_cast<gssize>(text.size()), g_free);
  if (!state->cors) {
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(text.size()),
                                     page ? "text/html" : "text/plain");
    g_object_unref(stream);
    return;
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

int main(int argc, char** argv) {
  const bool fromFile = argc == 4 && std::strcmp(argv[1], "--scheme-from-file") == 0;
  const bool scheme = fromFile || (argc == 4 && std::strcmp(argv[1], "--scheme") == 0);
  if ((argc != 2 && !scheme) || !gtk_init_check()) {
    std::fprintf(stderr,
                 "usage: lumen_bench_minimal_webview FILE_URL\n"
                 "       lumen_bench_minimal_webview --scheme PAGE_FILE BODY   (with a display)\n"
                 "       lumen_bench_minimal_webview --scheme-from-file PAGE_FILE BODY\n");
    return 2;
  }
  SchemeState state;
  if (scheme) {
    gchar* page = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(argv[2], &page, &size, nullptr)) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
    state.page.assign(page, size);
    g_free(page);
    state.body = argv[3];
    state.cors = fromFile;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  GtkWidget* view = webkit_web_view_new();
  if (scheme) {
    WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
    webkit_web_context_register_uri_scheme(context, "bench", OnSchemeRequest, &state, nullptr);
    if (fromFile) {
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
      webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    }
    g_signal_connect(view, "notify::title", G_CALLBACK(OnTitle), loop);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), loop);
  }
  gtk_window_set_child(window, view);
  gtk_window_set_default_size(window, 557, 372);
  gchar* pageUri = fromFile ? g_filename_to_uri(argv[2], nullptr, nullptr) : nullptr;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), pageUri ? pageUri : scheme ? "bench://page/" : argv[1]);
  g_free(pageUri);
  gtk_window_present(window);
  g_main_loop_run(loop);
  gtk_window_destroy(window);
  g_main_loop_unref(loop);
  return 0;
}
