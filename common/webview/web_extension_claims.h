#pragma once
// What a flavour gives the shared web-process extension: its claim test. It runs inside the web
// process for every request the page sends, so it must be quick and must run no handler.
#include <string>

namespace lumen::webview {

// True when the flavour's bridge would consider answering `url` (absolute, as the page wrote it).
bool ExtensionClaims(const std::string& url);

}  // namespace lumen::webview
