#pragma once
// One client connection of the loopback proxy: requests in, answers out, until the client
// closes, stays silent too long, or the proxy stops. Internal to lumen_net.
#include <chrono>
#include <string>

#include "common/net/bridge.h"

namespace lumen::net {

struct SessionLimits {
  std::chrono::milliseconds idle{60'000};          // silence from the client between reads
  std::chrono::milliseconds requestHead{30'000};   // a whole request head must arrive in this
  std::chrono::milliseconds originConnect{15'000};
  std::chrono::milliseconds originIdle{120'000};   // silence from an origin server
  std::chrono::milliseconds tunnelIdle{300'000};   // silence both ways in a CONNECT tunnel
  std::size_t maxRequestBody = 64u << 20;
};

struct SessionContext {
  Interceptor& core;
  std::string secret;  // the password of user "lumen"
  int stopFd;          // readable once the proxy stops
  SessionLimits limits;
};

// Serves the connected socket `fd` (which the caller owns and closes) until it is done.
void ServeConnection(int fd, const SessionContext& context);

}  // namespace lumen::net
