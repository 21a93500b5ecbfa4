#pragma once
// The window's claim test: an http or https URL that holds the service path "/ferrolinksvc"
// anywhere (case-sensitive), whatever its host. Other schemes never reach the bridge.
#include <string_view>

namespace lumen::mac {

bool ClaimsForWindow(std::string_view url);

}  // namespace lumen::mac
