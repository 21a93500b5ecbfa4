#include "common/os/loopback_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace lumen::os {

bool IsLoopbackAddress(const std::string& host) {
  // An address literal is ASCII; anything else is a name, and widening byte by byte is exact.
  if (!std::all_of(host.begin(), host.end(), [](char c) { return c > 0 && c < 0x7F; })) return false;
  const std::wstring wide(host.begin(), host.end());
  IN_ADDR v4{};
  if (::InetPtonW(AF_INET, wide.c_str(), &v4) == 1) return (::ntohl(v4.S_un.S_addr) >> 24) == 127;
  IN6_ADDR v6{};
  if (::InetPtonW(AF_INET6, wide.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace lumen::os
