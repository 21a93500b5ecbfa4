#pragma once
// The host half of the window's bridge transport (internal to common/webview: it names WebKit
// types). Answers the custom scheme that the web-process extension rewrites claimed requests to.
#include <webkit/webkit.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/net/body_budget.h"
#include "common/webview/async_bridge.h"
#include "common/webview/page_request_cap.h"
#include "common/webview/web_view_shell.h"

namespace lumen::webview {

class BridgeScheme {
 public:
  // `admits` may be empty: then every page that reaches the scheme is served.
  BridgeScheme(lumen::net::Interceptor& core, std::function<bool(const std::string&)> claims,
               std::function<bool(const RequestSource&)> admits);
  ~BridgeScheme();
  BridgeScheme(const BridgeScheme&) = delete;
  BridgeScheme& operator=(const BridgeScheme&) = delete;

  // The key the web-process extension puts in the address of a request whose body it holds:
  // new for every run, and never shown to a page.
  const std::string& BodyKey() const { return bodyKey_; }
  // Registers the scheme on `context`; before the first load.
  void Register(WebKitWebContext* context);
  // A body that a page's extension handed over ahead of its request (kBodyMessage).
  void Deliver(WebKitUserMessage* message);
  bool Drain(int limitMs);

 private:
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  void Handle(WebKitURISchemeRequest* request);
  struct BodyTake;
  // The body the extension handed over under `token` (waiting a little for it), then submits.
  void TakeBody(WebKitURISchemeRequest* request, const std::string& token,
                lumen::net::BridgeRequest bridgeRequest, PageRequestCap::Slot slot);
  void ReadBody(BodyTake* take, std::uint64_t size, const std::string& type, int fd);
  void Submit(WebKitURISchemeRequest* request, lumen::net::BridgeRequest bridgeRequest,
              PageRequestCap::Slot slot, lumen::net::BodyBudget::Lease lease = {});
  void Answer(WebKitURISchemeRequest* request, lumen::net::BridgeAnswer answer);
  void FetchFromNetwork(WebKitURISchemeRequest* request, lumen::net::BridgeRequest original,
                        PageRequestCap::Slot slot, lumen::net::BodyBudget::Lease lease);

  std::function<bool(const std::string&)> claims_;
  std::function<bool(const RequestSource&)> admits_;
  std::string bodyKey_;
  // Every body this window's pages have in flight, together, as on the proxy's path: each is
  // counted at its size before its bytes are read, and the bytes are read once, from the
  // extension's sealed file, into the one copy that the request carries on.
  lumen::net::BodyBudget bodies_{lumen::net::kMaxBodiesInFlight};
  // What one page may have inside the bridge at once, so that a flood of its requests cannot
  // hold up its others (or another page's) for long.
  PageRequestCap pages_{kMaxBridgeRequestsPerPage};
  // Bodies handed over whose requests have not come yet (a sealed file each, which costs this
  // process no memory), the oldest dropped past a few dozen; and requests whose bodies have not.
  struct Delivered {
    std::uint64_t size = 0;
    std::string type;
    int fd = -1;
  };
  std::unordered_map<std::string, Delivered> delivered_;
  std::deque<std::string> deliveredOrder_;
  std::unordered_map<std::string, BodyTake*> waiting_;
  AsyncBridge bridge_;
  SoupSession* session_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace lumen::webview
