#pragma once
// The debug logging switch: the boolean user default "EnableDebugLogging", read on the first
// call and kept for the rest of the process.
#include <string_view>

namespace lumen::mac {

bool IsMLogEnabled();
// Writes to the system log when debug logging is on.
void MLog(std::string_view message);

}  // namespace lumen::mac
