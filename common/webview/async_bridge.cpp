#include "common/webview/async_bridge.h"

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace lumen::webview {

namespace {

// Several workers, so that a request that waits behind a slow handler does not hold the queue
// of the next transport call; the flavour still decides how many handlers run at once.
constexpr int kWorkers = 4;

}  // namespace

struct AsyncBridge::State {
  ~State() {
    if (context) g_main_context_unref(context);
  }
  lumen::net::Interceptor* core = nullptr;
  GMainContext* context = nullptr;
  GThreadPool* pool = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};

namespace {

// Always through a source attached to the context: g_main_context_invoke would run the callback
// right here on the worker whenever the main thread does not hold the context at that moment.
void PostToMain(GMainContext* context, GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}

struct Job {
  std::shared_ptr<AsyncBridge::State> state;
  lumen::net::BridgeRequest request;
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

void RunJob(gpointer data, gpointer) {
  auto* job = static_cast<Job*>(data);
  auto state = job->state;
  try {
    job->outcome = state->core->Intercept(job->request);
  } catch (...) {
    // Interceptors must not throw; one that does declines rather than taking the window down.
    job->outcome = lumen::net::Declined{};
  }
  {
    std::lock_guard lock(state->mutex);
    --state->running;
  }
  state->idle.notify_all();
  PostToMain(state->context, DeliverOnMain, job);
}

}  // namespace

AsyncBridge::AsyncBridge(lumen::net::Interceptor& core) : state_(std::make_shared<State>()) {
  state_->core = &core;
  state_->context = g_main_context_ref_thread_default();
  state_->pool = g_thread_pool_new(RunJob, nullptr, kWorkers, FALSE, nullptr);
}

AsyncBridge::~AsyncBridge() {
  Drain(std::chrono::milliseconds(0));
  // Queued jobs are dropped; a worker still inside the interceptor keeps the state (and with it
  // the context) alive through its job and finishes on its own.
  g_thread_pool_free(state_->pool, TRUE, FALSE);
}

void AsyncBridge::Submit(lumen::net::BridgeRequest request, Completion done) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    ++state_->running;
  }
  auto* job = new Job{state_, std::move(request), std::move(done)};
  GError* error = nullptr;
  if (!g_thread_pool_push(state_->pool, job, &error)) {
    // No thread could be started: decline, so the page still gets the network's answer.
    g_clear_error(&error);
    {
      std::lock_guard lock(state_->mutex);
      --state_->running;
    }
    PostToMain(state_->context, DeliverOnMain, job);
  }
}

bool AsyncBridge::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
}

}  // namespace lumen::webview
