#pragma once
// The file download service: fetches a URL into a file, telling a delegate how it goes.
//
// Every transfer of the process runs on one libcurl multi handle, driven by one service thread
// that starts with the first download (libcurl is loaded then, not at program start); the
// delegate's operations are called on that thread, one transfer's in order:
// downloadDidBegin, didReceiveResponse (a final response of the 2xx class),
// decideDestination, didCreateDestination, didReceiveDataOfLength (any number of times), then
// exactly one of didFinish or didFailWithError. A cancelled download ends with
// didFailWithError and kURLErrorCancelled.
//
// The body streams into a hidden file beside the destination and takes the destination's name
// only once complete, replacing a file of that name; a failed or cancelled transfer leaves no
// file. Only http and https are fetched (redirects too). A transfer that moves no byte for a
// minute fails with kURLErrorTimedOut. When the program ends, transfers still running are
// dropped and their hidden files removed (waiting 2 seconds at most for the service thread).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lumen::mac {

// Failures as the URL loading system numbers them (negative), or the HTTP status of an error
// answer (kHTTPErrorDomain, positive).
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kHTTPErrorDomain = "HTTP";
inline constexpr int kURLErrorCancelled = -999;
inline constexpr int kURLErrorBadURL = -1000;
inline constexpr int kURLErrorTimedOut = -1001;
inline constexpr int kURLErrorUnsupportedURL = -1002;
inline constexpr int kURLErrorCannotFindHost = -1003;
inline constexpr int kURLErrorCannotConnectToHost = -1004;
inline constexpr int kURLErrorNetworkConnectionLost = -1005;
inline constexpr int kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int kURLErrorBadServerResponse = -1011;
inline constexpr int kURLErrorSecureConnectionFailed = -1200;
inline constexpr int kURLErrorCannotCreateFile = -3000;
inline constexpr int kURLErrorCannotWriteToFile = -3003;
inline constexpr int kURLErrorCannotMoveFile = -3005;
inline constexpr int kURLErrorLibraryMissing = -1;  // libcurl could not be loaded

struct DownloadError {
  std::string domain;
  int code = 0;
  std::string description;  // a few words; for logs only
};

class WebDownload;

class WebDownloadDelegate {
 public:
  virtual ~WebDownloadDelegate() = default;
  virtual void downloadDidBegin(WebDownload&) {}
  // `expectedLength` is -1 when the response gives none.
  virtual void didReceiveResponse(WebDownload&, std::int64_t expectedLength) = 0;
  // The file's path. Empty refuses the download: it fails with kURLErrorCannotCreateFile and
  // nothing is written.
  virtual std::string decideDestination(WebDownload&, const std::string& suggestedFilename) = 0;
  virtual void didCreateDestination(WebDownload&, const std::string& path) = 0;
  virtual void didReceiveDataOfLength(WebDownload&, std::uint64_t length) = 0;
  virtual void didFinish(WebDownload&) = 0;
  virtual void didFailWithError(WebDownload&, const DownloadError& error) = 0;
};

class WebDownload {
 public:
  // Starts fetching `url` at once. The delegate is held weakly: once it is gone, the transfer
  // is cancelled and reports to no one.
  static std::shared_ptr<WebDownload> Start(const std::string& url,
                                            std::weak_ptr<WebDownloadDelegate> delegate);
  // A download that never starts, for a delegate to report a refusal with.
  static std::shared_ptr<WebDownload> Refused(const std::string& url);
  // Stops the transfer (from any thread); it then ends with kURLErrorCancelled unless it had
  // already ended.
  void cancel();
  const std::string& url() const { return url_; }
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::shared_ptr<WebDownloadDelegate> delegate() const { return delegate_.lock(); }

  // For tests and benchmarks: the service threads that ever ran (0 or 1), and transfers still
  // on the multi handle or waiting to join it.
  static int ServiceThreadsStarted();
  static int ActiveTransfers();
  // For tests: the stall limit of transfers started from now on (60 s by default).
  static void SetStallSecondsForTesting(long seconds);

  explicit WebDownload(std::string url, std::weak_ptr<WebDownloadDelegate> delegate)
      : url_(std::move(url)), delegate_(std::move(delegate)) {}

 private:
  const std::string url_;
  const std::weak_ptr<WebDownloadDelegate> delegate_;
  std::atomic<bool> cancelled_{false};
};

// Records where a downloaded file came from in its extended attribute "user.xdg.origin.url".
// 0 when done, or skipped because the file system keeps no user attributes; else the errno.
int RecordDownloadOrigin(const std::string& path, const std::string& url);

}  // namespace lumen::mac
