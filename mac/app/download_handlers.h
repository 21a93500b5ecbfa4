#pragma once
// Downloads for the page: "/download/<percent-encoded file URL>?..." starts one and answers
// with a progress URL and a cancel URL made for it, whose handlers join the router while the
// start request is being routed. Several downloads may run at once; any cancel URL cancels all
// of them. A download's progress URL answers for a while after its end (10 seconds), then
// leaves the router; a cancel URL works once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mac/bridge/qsb_request_handler.h"
#include "mac/sys/notification_center.h"
#include "mac/sys/web_download.h"

namespace lumen::mac {

inline constexpr const char* kCancelDownloadNotification = "CancelDownloadNotification";

class DownloadHandler : public QSBRequestHandlerBase {
 public:
  DownloadHandler() : QSBRequestHandlerBase("/download") {}
  QSBResponsePtr processRequest(const URLRequest& request) override;
};

class Downloader : public QSBRequestHandlerBase,
                   public WebDownloadDelegate,
                   public std::enable_shared_from_this<Downloader> {
 public:
  // Starts fetching `url` at once; `restPath` is the progress path this handler answers.
  static std::shared_ptr<Downloader> initWithUrl(const std::string& url, const std::string& restPath);
  ~Downloader() override;

  QSBResponsePtr processRequest(const URLRequest& request) override;

  // The destination of `url`: the downloads folder joined with the last component of the
  // URL's path, percent-decoded. Nothing when that name, once decoded, is not UTF-8, is empty,
  // longer than 255 bytes or starts with ".", or holds a "/", a backslash, a control character
  // (C0, DEL, C1), a line or paragraph separator or a bidirectional control: such a file would
  // leave the folder, hide in it, or show the user a name other than its own.
  static std::optional<std::string> downloadPathForURL(const std::string& url);
  void cancelDownload(const Notification& notification);

  // How long a progress URL keeps answering after its download ended. Tests shorten it.
  static void setCleanupDelay(std::chrono::milliseconds delay);
  static std::chrono::milliseconds cleanupDelay();

  // The download service's events (on its thread).
  void downloadDidBegin(WebDownload&) override {}
  void didReceiveResponse(WebDownload&, std::int64_t expectedLength) override;
  std::string decideDestination(WebDownload&, const std::string& suggestedFilename) override;
  void didCreateDestination(WebDownload&, const std::string& path) override;
  void didReceiveDataOfLength(WebDownload&, std::uint64_t length) override;
  void didFinish(WebDownload&) override;
  void didFailWithError(WebDownload&, const DownloadError& error) override;

  explicit Downloader(std::string url, std::string restPath)
      : QSBRequestHandlerBase(std::move(restPath)), _url(std::move(url)) {}

 private:
  void downloadFinishMainThread();
  void cleanUp();

  const std::string _url;
  std::atomic<std::int64_t> _progress{0};
  std::atomic<std::int64_t> _total{0};
  std::mutex _pathLock;  // the path is written on the service thread and read by polls
  std::optional<std::string> _downloadPath;
  std::shared_ptr<WebDownload> _webDownload;
  std::optional<DownloadError> _error;  // kept, never reported; under _pathLock
  std::atomic<std::int32_t> _status{0};
  std::atomic<bool> isCanceled{false};
  NotificationCenter::Token _observer = 0;
};

class CancelDownloadHandler : public QSBRequestHandlerBase,
                              public std::enable_shared_from_this<CancelDownloadHandler> {
 public:
  CancelDownloadHandler() : QSBRequestHandlerBase("/download/cancel") {}
  explicit CancelDownloadHandler(std::string path) : QSBRequestHandlerBase(std::move(path)) {}
  QSBResponsePtr processRequest(const URLRequest& request) override;
  void cleanUp();
};

}  // namespace lumen::mac
