#include "mac/bridge/mac_interceptor.h"

#include <memory>
#include <optional>
#include <utility>

#include "mac/bridge/camera_url_protocol.h"

namespace lumen::mac {
namespace {

class CollectingClient : public URLProtocolClient {
 public:
  void didReceiveResponse(const NSHTTPURLResponse& response, int cacheStoragePolicy) override {
    answer.status = response.statusCode();
    answer.reason = "OK";
    answer.headers = response.allHeaderFields();
    if (cacheStoragePolicy == kNSURLCacheStorageNotAllowed) answer.headers.emplace_back("Cache-Control", "no-store");
  }
  void didLoadData(const std::string& data) override { answer.body += data; }
  void didFailWithError(const URLLoadError& error) override { failure = error.code; }
  void didFinishLoading() override {}

  lumen::net::BridgeAnswer answer;
  std::optional<int> failure;
};

lumen::net::BridgeAnswer FailedLoad(int code) {
  lumen::net::BridgeAnswer a;
  a.status = code;
  a.reason = code == 404 ? "Not Found" : "Internal Server Error";
  a.cors = false;
  return a;
}

}  // namespace

bool MacInterceptor::Claims(const std::string& url) const {
  URLRequest probe;
  probe.url = url;
  return CameraURLProtocol::isRegistered() && CameraURLProtocol::canInitWithRequest(probe);
}

namespace {

lumen::net::Outcome Load(const lumen::net::BridgeRequest& request) {
  URLRequest r{request.method, request.url, request.headers, request.body};
  CollectingClient client;
  try {
    CameraURLProtocol protocol(CameraURLProtocol::canonicalRequestForRequest(r), client);
    protocol.startLoading();
  } catch (...) {
    return FailedLoad(500);
  }
  if (client.failure) return FailedLoad(*client.failure == 404 ? 404 : 500);
  return client.answer;
}

}  // namespace

void MacInterceptor::Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) {
  auto shared = std::make_shared<lumen::net::Completion>(std::move(done));
  bool claimed = Claims(request.url);
  loader_.Post(
      [claimed, request = std::move(request), shared] {
        (*shared)(claimed ? Load(request) : lumen::net::Outcome(lumen::net::Declined{}));
      },
      [shared] { (*shared)(lumen::net::Declined{}); });
}

bool MacInterceptor::Shutdown(std::chrono::milliseconds bound) { return loader_.Shutdown(bound); }

}  // namespace lumen::mac
