#pragma once
// Hands bridge requests to a flavour's Interceptor without ever blocking the caller: the core
// answers on a thread of its own, and the outcome comes back as a callback on the GLib main
// context that created this object (the window's main loop). The window's transport uses it so
// that a camera command or a slow disk never freezes the window.
#include <chrono>
#include <functional>
#include <memory>

#include "common/net/bridge.h"

namespace lumen::webview {

class AsyncBridge {
 public:
  using Completion = std::function<void(lumen::net::Outcome)>;

  explicit AsyncBridge(lumen::net::Interceptor& core);
  ~AsyncBridge();  // drains for a short while; see Drain
  AsyncBridge(const AsyncBridge&) = delete;
  AsyncBridge& operator=(const AsyncBridge&) = delete;

  // Returns at once. `done` runs later on the main context, unless the bridge has been drained
  // (then it never runs).
  void Submit(lumen::net::BridgeRequest request, Completion done);

  // Takes no new requests and waits up to `limit` for the running ones. False when some are
  // still inside the interceptor: the caller must then keep the interceptor alive.
  bool Drain(std::chrono::milliseconds limit);

  struct State;  // shared with the workers, so that it outlives this object while they run

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumen::webview
