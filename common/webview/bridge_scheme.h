#pragma once
// The host half of the window's bridge transport (internal to common/webview: it names WebKit
// types). Answers the custom scheme that the web-process extension rewrites claimed requests to.
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "common/webview/async_bridge.h"

namespace lumen::webview {

class BridgeScheme {
 public:
  BridgeScheme(lumen::net::Interceptor& core, std::function<bool(const std::string&)> claims);
  ~BridgeScheme();
  BridgeScheme(const BridgeScheme&) = delete;
  BridgeScheme& operator=(const BridgeScheme&) = delete;

  // Registers the scheme on `context`; before the first load.
  void Register(WebKitWebContext* context);
  bool Drain(int limitMs);

 private:
  static void OnRequest(WebKitURISchemeRequest* request, gpointer self);
  void Handle(WebKitURISchemeRequest* request);
  void Submit(WebKitURISchemeRequest* request, lumen::net::BridgeRequest bridgeRequest);
  void Answer(WebKitURISchemeRequest* request, lumen::net::BridgeAnswer answer);
  void FetchFromNetwork(WebKitURISchemeRequest* request, const lumen::net::BridgeRequest& original);

  std::function<bool(const std::string&)> claims_;
  AsyncBridge bridge_;
  SoupSession* session_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace lumen::webview
