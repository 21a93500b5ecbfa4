#pragma once
// Whether a host is a numeric loopback address, read by the system's own address parser so that
// what it takes for an address is exactly what a connection to that host would reach.
#include <string>

namespace lumen::os {

// True for an IPv4 literal in 127.0.0.0/8 and for the IPv6 literal ::1 (in any of its
// spellings, without brackets); false for everything else, host names included.
bool IsLoopbackAddress(const std::string& host);

}  // namespace lumen::os
