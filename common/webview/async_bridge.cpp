#include "common/webview/async_bridge.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace lumen::webview {

struct AsyncBridge::State {
  ~State() {
    if (context) g_main_context_unref(context);
  }
  lumen::net::Interceptor* core = nullptr;
  GMainContext* context = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};

namespace {

// Always through a source attached to the context: g_main_context_invoke would run the callback
// right here on the core's thread whenever the main thread does not hold the context then.
void PostToMain(GMainContext* context, GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

struct Job {
  std::shared_ptr<AsyncBridge::State> state;
  AsyncBridge::Completion done;
  lumen::net::Outcome outcome = lumen::net::Declined{};
};

gboolean DeliverOnMain(gpointer data) {
  auto* job = static_cast<Job*>(data);
  bool closed;
  {
    std::lock_guard lock(job->state->mutex);
    closed = job->state->closed;
  }
  if (!closed && job->done) job->done(std::move(job->outcome));
  delete job;
  return G_SOURCE_REMOVE;
}

}  // namespace

AsyncBridge::AsyncBridge(lumen::net::Interceptor& core) : state_(std::make_shared<State>()) {
  state_->core = &core;
  state_->context = g_main_context_ref_thread_default();
}

AsyncBridge::~AsyncBridge() {
  // A completion that arrives later still finds the state (and with it the context) through
  // its job, and delivers nothing.
  Drain(std::chrono::milliseconds(0));
}

void AsyncBridge::Submit(lumen::net::BridgeRequest request, Completion done) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    ++state_->running;
  }
  auto* job = new Job{state_, std::move(done)};
  // The core returns at once and completes on a thread of its own (or at once, declining, once
  // it has shut down); either way the answer reaches the page from the main loop.
  state_->core->Intercept(std::move(request), [job](lumen::net::Outcome outcome) {
    job->outcome = std::move(outcome);
    auto state = job->state;
    {
      std::lock_guard lock(state->mutex);
      --state->running;
    }
    state->idle.notify_all();
    PostToMain(state->context, DeliverOnMain, job);
  });
}

bool AsyncBridge::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace lumen::webview
