#pragma once
// What a flavour gives the shared web-process extension: where each request of the page goes.
// It runs inside the web process for every request the page sends, so it must be quick, must run
// no handler, and may use only what the host hands the extension (the configured start page).
#include <string>

namespace lumen::webview {

struct ExtensionRoute {
  enum class Way {
    kNetwork,   // the engine loads it itself, at its own address
    kBridge,    // the host's bridge answers it in-process
    kRedirect,  // the bridge would only redirect it: the engine loads `location` instead
  };
  Way way = Way::kNetwork;
  std::string location;
};

// `url` is absolute, as the page wrote it; `startPage` is the host's configured start page
// (empty when none is configured).
ExtensionRoute RouteInExtension(const std::string& url, const std::string& startPage);

}  // namespace lumen::webview
