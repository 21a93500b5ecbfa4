#pragma once
// The system log: every line goes to syslog and to standard error, prefixed on standard error
// with the time, the program and its process and thread ids.
#include <string_view>

namespace lumen::mac {

void NSLog(std::string_view message);

}  // namespace lumen::mac
