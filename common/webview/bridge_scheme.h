#pragma once
// The host half of the window's bridge transport (internal to common/webview: it names WebKit
// types). Answers the custom scheme that the web-process extension rewrites claimed requests to.
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "common/net/body_budget.h"
#include "common/webview/async_bridge.h"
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

  // The key the web-process extension puts in the address of a request whose body it vouches
  // for: new for every run, and never shown to a page.
  const std::string& BodyKey() const { return bodyKey_; }
  // Registers the scheme on `context`; before the first load.
  void Register(WebKitWebContext* context);
  bool Drain(int limitMs);

 private:
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  void Handle(WebKitURISchemeRequest* request);
  void ReadBody(WebKitURISchemeRequest* request, lumen::net::BridgeRequest bridgeRequest,
                GInputStream* body);
  void Submit(WebKitURISchemeRequest* request, lumen::net::BridgeRequest bridgeRequest,
              lumen::net::BodyBudget::Lease lease = {});
  void Answer(WebKitURISchemeRequest* request, lumen::net::BridgeAnswer answer);
  void FetchFromNetwork(WebKitURISchemeRequest* request, const lumen::net::BridgeRequest& original);

  std::function<bool(const std::string&)> claims_;
  std::function<bool(const RequestSource&)> admits_;
  std::string bodyKey_;
  // Every body this window's pages have in flight, together, as on the proxy's path.
  lumen::net::BodyBudget bodies_{lumen::net::kMaxBodiesInFlight};
  AsyncBridge bridge_;
  SoupSession* session_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace lumen::webview
