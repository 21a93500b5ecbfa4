#include "win/camera/device_model_request.h"

#include <nlohmann/json.hpp>

#include "common/text/utf.h"
#include "win/bridge/json_document.h"
#include "win/bridge/route_table.h"
#include "win/camera/camera_device.h"
#include "win/sys/debug_output.h"

namespace lumen::win {

const RoutePattern& DeviceModelRequest::Pattern() {
  static const RoutePattern pattern = CompileRoutePattern(L".*/ferrolinksvc/device/model$");
  return pattern;
}

RequestResponse DeviceModelRequest::Process(const uri_request_t&, const MatchResults&) {
  std::wstring model;
  CameraGetModelString(model);  // no camera answers an empty model, still 200
  model.resize(std::wcslen(model.c_str()));
  OutputDebugStringW(model.c_str());

  Json result = Json::object();
  result["model"] = text::WideToAnsi(model);
  return JsonResponse(200, result);
}

}  // namespace lumen::win
