#pragma once
// The HTTP response the protocol reports: URL, status, header fields. The status line travels
// as an ordinary header entry under "Status-Line", as the platform's clients expect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumen::mac {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The platform's response class, as far as the protocol's client can observe it.
class NSHTTPURLResponse {
 public:
  NSHTTPURLResponse(std::string url, int statusCode, HeaderFields headers, double requestTime = 0)
      : url_(std::move(url)), status_(statusCode), headers_(std::move(headers)), requestTime_(requestTime) {}
  NSHTTPURLResponse(std::string url, std::string mimeType, std::int64_t expectedContentLength,
                    std::optional<std::string> textEncodingName)
      : url_(std::move(url)), mimeType_(std::move(mimeType)), expectedContentLength_(expectedContentLength),
        textEncodingName_(std::move(textEncodingName)) {}
  virtual ~NSHTTPURLResponse() = default;

  const std::string& URL() const { return url_; }
  const std::string& MIMEType() const { return mimeType_; }
  std::int64_t expectedContentLength() const { return expectedContentLength_; }
  virtual int statusCode() const { return status_; }
  virtual HeaderFields allHeaderFields() const { return headers_; }
  double requestTime() const { return requestTime_; }

 private:
  std::string url_;
  std::string mimeType_;
  std::int64_t expectedContentLength_ = -1;
  std::optional<std::string> textEncodingName_;
  int status_ = 200;
  HeaderFields headers_;
  double requestTime_ = 0;
};

class QSBHTTPURLResponse : public NSHTTPURLResponse {
 public:
  // Missing URL or headers are internal failures. This system offers the status-and-headers
  // initialiser, so the platform's own class is made with it and the MIME type, length and
  // encoding name are not passed on.
  static std::shared_ptr<NSHTTPURLResponse> responseWithURL(
      const std::optional<std::string>& url, const std::string& mimeType, std::int64_t expectedContentLength,
      const std::optional<std::string>& textEncodingName, int status, const std::optional<HeaderFields>& headers);

  QSBHTTPURLResponse(std::string url, std::string mimeType, std::int64_t expectedContentLength,
                     std::optional<std::string> textEncodingName, int status, HeaderFields headers)
      : NSHTTPURLResponse(std::move(url), std::move(mimeType), expectedContentLength, std::move(textEncodingName)),
        _qsbStatus(status), _qsbHeaders(std::move(headers)) {}

  void setHeaders(HeaderFields headers) { _qsbHeaders = std::move(headers); }
  void setStatusCode(int status) { _qsbStatus = status; }
  HeaderFields allHeaderFields() const override {
    return _qsbHeaders.empty() ? NSHTTPURLResponse::allHeaderFields() : _qsbHeaders;
  }
  int statusCode() const override { return _qsbStatus != 0 ? _qsbStatus : NSHTTPURLResponse::statusCode(); }

 private:
  std::int32_t _qsbStatus;
  HeaderFields _qsbHeaders;
};

}  // namespace lumen::mac
