#pragma once
// What a Windows route handler receives and returns.
#include <memory>
#include <string>

#include "win/bridge/route_pattern.h"

namespace lumen::win {

// The complete URL of the request, exactly as the engine gave it.
using uri_request_t = std::wstring;

// The body is an in-memory byte stream shared by copies of the response.
using BodyStream = std::shared_ptr<const std::string>;

struct RequestResponse {
  std::wstring contentType;
  int status = 404;
  std::wstring location;   // redirect target for status 300..399
  BodyStream body;         // none until a handler sets it
};

}  // namespace lumen::win
