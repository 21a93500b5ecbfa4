// The baseline of the start-up benchmark: the least a WebKitGTK 6.0 program does to show a page:
// one window, one web view, one load. Prints "loaded" on standard output when the page has
// loaded, then exits.
//   lumen_bench_minimal_webview FILE_URL
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer loop) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded\n");
  std::fflush(stdout);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check()) {
    std::fprintf(stderr, "usage: lumen_bench_minimal_webview FILE_URL (with a display)\n");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_child(window, view);
  gtk_window_set_default_size(window, 557, 372);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), loop);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_window_present(window);
  g_main_loop_run(loop);
  gtk_window_destroy(window);
  g_main_loop_unref(loop);
  return 0;
}
