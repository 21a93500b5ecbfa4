#include "mac/app/request_handlers.h"
#include "mac/sys/system_info.h"

namespace lumen::mac {

QSBResponsePtr PlatformHandler::processRequest(const URLRequest& request) {
  RequireGetMethod(request);
  Dictionary result{{"platform", "MacOS"}};
  std::int32_t family = 0;
  if (Gestalt(kGestaltSysArchitecture, &family) != kNoErr)
    return QSBRequestResponse::initWithErrorCodeMessageString(500, "Gestalt error");
  result.Set("architecture", family == kGestaltPowerPC ? "ppc" : family == kGestaltIntel ? "x86" : "unknown");
  std::int32_t major = 0, minor = 0, bugfix = 0;
  if (Gestalt(kGestaltSystemVersionMajor, &major) != kNoErr ||
      Gestalt(kGestaltSystemVersionMinor, &minor) != kNoErr ||
      Gestalt(kGestaltSystemVersionBugFix, &bugfix) != kNoErr)
    return QSBRequestResponse::initWithErrorCodeMessageString(500, "Gestalt error");
  result.Set("version", std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix));
  return QSBRequestResponse::initWithDictionaryForJSONResponse(result);
}

}  // namespace lumen::mac
