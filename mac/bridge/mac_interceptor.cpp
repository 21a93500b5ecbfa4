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

// Takes the request apart into the protocol's own: a body of many megabytes is moved, never
// copied, on its way to the handler.
lumen::net::Outcome Load(lumen::net::BridgeRequest request) {
  CollectingClient client;
  try {
    CameraURLProtocol protocol(CameraURLProtocol::canonicalRequestForRequest(
                                   URLRequest{std::move(request.method), std::move(request.url),
                                              std::move(request.headers), std::move(request.body)}),
                               client);
    protocol.startLoading();
  } catch (...) {
    return FailedLoad(500);
  }
  if (client.failure) return FailedLoad(*client.failure == 404 ? 404 : 500);
  return client.answer;
}

}  // namespace

void MacInterceptor::Intercept(lumen::net::BridgeRequest request, lumen::net::Completion done) {
  // Shared by the job and its stand-in for a stopped loader: either hands the request back.
  struct Job {
    lumen::net::BridgeRequest request;
    lumen::net::Completion done;
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(done)});
  bool claimed = Claims(job->request.url);
  loader_.Post(
      [claimed, job] {
        if (claimed) {
          job->done(Load(std::move(job->request)));
        } else {
          job->done(lumen::net::Declined{std::move(job->request)});
        }
      },
      [job] { job->done(lumen::net::Declined{std::move(job->request)}); });
}

bool MacInterceptor::Shutdown(std::chrono::milliseconds bound) { return loader_.Shutdown(bound); }

}  // namespace lumen::mac
