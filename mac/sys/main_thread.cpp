#include "mac/sys/main_thread.h"

#include <glib.h>

#include <memory>
#include <utility>

namespace lumen::mac {
namespace {

gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void Destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void Attach(GSource* source, std::function<void()> work) {
  auto* held = new std::function<void()>(std::move(work));
  g_source_set_callback(source, RunOnce, held, Destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void PerformOnMainThread(std::function<void()> work) { Attach(g_idle_source_new(), std::move(work)); }

void PerformOnMainThreadAfterDelay(std::chrono::milliseconds delay, std::function<void()> work) {
  auto ms = delay.count() < 0 ? 0 : delay.count();
  Attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(work));
}

}  // namespace lumen::mac
