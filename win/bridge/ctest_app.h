#pragma once
// The bridge core of the Windows flavour: offers one request's URL to the route table and frames
// the handler's answer for the transport, or declines the request.
#include <string>
#include <utility>

#include "common/net/bridge.h"
#include "win/bridge/request_response.h"
#include "win/bridge/route_table.h"

namespace lumen::win {

class CTestAPP {
 public:
  // Serves the given routes; the bridge itself names none.
  explicit CTestAPP(RouteTable routes) : routes_(std::move(routes)) {}

  // Writes the URL, then "\r", to the debugger output; dispatches it; and answers:
  //   Declined                   no body and a status outside 300..399 (the network serves it);
  //   status, "Redirect", Location and no body     for 300..399;
  //   status, "OK", Content-Type and the body      for every other status, errors included.
  lumen::net::Outcome Intercept(const std::string& url);

  // The handler's answer to the last intercepted request.
  const RequestResponse& CurrentResponse() const { return current_; }

 private:
  RouteTable routes_;
  RequestResponse current_;
};

// Turns a handler's answer into what the transport writes (the framing rules above).
lumen::net::Outcome FrameResponse(const RequestResponse& response);

}  // namespace lumen::win
