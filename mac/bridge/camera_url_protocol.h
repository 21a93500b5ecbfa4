#pragma once
// The URL protocol that claims every request whose absolute URL contains "/ferrolinksvc",
// routes it and reports the result to the loading system's client: a 200 response and its
// bytes, or a failed load (404 when nothing answers, 500 when a handler raised). The client
// is always told that loading finished, after either.
#include <memory>
#include <string>

#include "mac/bridge/qsb_http_url_response.h"
#include "mac/bridge/url_request.h"

namespace lumen::mac {

struct URLLoadError {
  std::string domain;  // "NSCocoaErrorDomain"
  int code = 0;        // 404 or 500
  std::string url;     // the user information's URL entry
};

// The loading system's side of one load.
class URLProtocolClient {
 public:
  virtual ~URLProtocolClient() = default;
  // cacheStoragePolicy 2: the response is not cached.
  virtual void didReceiveResponse(const NSHTTPURLResponse& response, int cacheStoragePolicy) = 0;
  virtual void didLoadData(const std::string& data) = 0;
  virtual void didFailWithError(const URLLoadError& error) = 0;
  virtual void didFinishLoading() = 0;
};

inline constexpr int kNSURLCacheStorageNotAllowed = 2;

class CameraURLProtocol {
 public:
  // Once per process; later calls do nothing.
  static void registerProtocol();
  static bool isRegistered();
  static const std::string& servicePath();
  // Case-sensitive substring test on the absolute URL; scheme, host and port do not matter.
  static bool canInitWithRequest(const URLRequest& request);
  // The request itself, passed through by value so that its body is moved, not copied.
  static URLRequest canonicalRequestForRequest(URLRequest request) { return request; }

  CameraURLProtocol(URLRequest request, URLProtocolClient& client)
      : request_(std::move(request)), client_(client) {}
  // Routes through the shared router and reports to the client. An exception raised by the
  // client while a failure is reported is raised again after "finished" was reported.
  void startLoading();
  void stopLoading();
  std::string description() const;

 private:
  URLRequest request_;
  URLProtocolClient& client_;
};

}  // namespace lumen::mac
