#include "mac/bridge/camera_url_protocol.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "mac/bridge/debug_logging.h"
#include "mac/bridge/qsb_request_router.h"

namespace lumen::mac {
namespace {
std::atomic<bool> inited{false};
}  // namespace

void CameraURLProtocol::registerProtocol() {
  bool expected = false;
  inited.compare_exchange_strong(expected, true);
}

bool CameraURLProtocol::isRegistered() { return inited.load(); }

const std::string& CameraURLProtocol::servicePath() {
  static const std::string path = "/ferrolinksvc";
  return path;
}

bool CameraURLProtocol::canInitWithRequest(const URLRequest& request) {
  return request.url.find(servicePath()) != std::string::npos;
}

std::string CameraURLProtocol::description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "<CameraURLProtocol: %p>", static_cast<const void*>(this));
  return buf;
}

void CameraURLProtocol::startLoading() {
  const bool debug = IsMLogEnabled();
  if (debug) MLog(description() + " received startLoading - start for URL " + request_.url);
  std::exception_ptr pending;
  auto fail = [&](int code) {
    try {
      client_.didFailWithError(URLLoadError{"NSCocoaErrorDomain", code, request_.url});
    } catch (...) {
      pending = std::current_exception();
    }
  };
  try {
    QSBResponsePtr response = QSBRequestRouter::sharedRouter().processRequest(request_);
    if (response) {
      HeaderFields headers = {{"Content-Type", response->contentType()}, {"Status-Line", "HTTP/1.1 200 OK"}};
      auto http = QSBHTTPURLResponse::responseWithURL(request_.url, response->contentType(), -1,
                                                      std::nullopt, 200, headers);
      client_.didReceiveResponse(*http, kNSURLCacheStorageNotAllowed);
      client_.didLoadData(response->data());
    } else {
      if (debug) MLog("Did not get a partial response");
      fail(404);
    }
  } catch (const std::exception& e) {
    if (debug) MLog(std::string("Exception handling URL request: ") + e.what());
    fail(500);
  } catch (...) {
    if (debug) MLog("Exception handling URL request: unknown exception");
    fail(500);
  }
  client_.didFinishLoading();
  if (pending) std::rethrow_exception(pending);
  if (debug) MLog(description() + " received startLoading - end for URL " + request_.url);
}

void CameraURLProtocol::stopLoading() {
  if (IsMLogEnabled()) MLog(description() + " received stopLoading");
}

}  // namespace lumen::mac
