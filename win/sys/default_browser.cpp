#include "win/sys/default_browser.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace lumen::win {

namespace {

// The window may run its web content without a sandbox where none can be set up, which it says
// through this variable; that is this process's affair, and the user's browser keeps its own.
constexpr char kSandboxSwitch[] = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";

}  // namespace

bool IsWebAddress(const std::string& url) {
  // The scheme as GLib reads it (RFC 3986 syntax), lower-cased; null when there is none.
  const char* scheme = g_uri_peek_scheme(url.c_str());
  if (scheme == nullptr) return false;
  const std::string name = scheme;
  return name == "http" || name == "https";
}

bool OpenInDefaultBrowser(const std::string& url, std::function<void(const std::string& error)> done) {
  if (!IsWebAddress(url)) return false;
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_unsetenv(context, kSandboxSwitch);
  auto* pending = new std::function<void(const std::string&)>(std::move(done));
  g_app_info_launch_default_for_uri_async(
      url.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(const std::string&)>> done(
            static_cast<std::function<void(const std::string&)>*>(data));
        GError* error = nullptr;
        const bool ok = g_app_info_launch_default_for_uri_finish(result, &error);
        const std::string why = ok ? std::string() : std::string(error ? error->message : "unknown failure");
        g_clear_error(&error);
        if (*done) (*done)(why);
      },
      pending);
  g_object_unref(context);
  return true;
}

}  // namespace lumen::win
