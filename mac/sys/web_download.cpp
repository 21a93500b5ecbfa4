#include "mac/sys/web_download.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/curl/curl_library.h"
#include "common/curl/transfer_options.h"
#include "common/os/partial_file.h"

namespace lumen::mac {
namespace {

// A minute without a byte is a stalled server, not a slow one.
std::atomic<long> gStallSeconds{60};
// How long the program's end waits for the service thread to drop what is still running.
constexpr auto kStopBound = std::chrono::seconds(2);
// The longest the service thread sleeps in one wait; a wake-up cuts it short.
constexpr int kPollMilliseconds = 1000;

DownloadError URLError(int code, std::string description) {
  return {kURLErrorDomain, code, std::move(description)};
}

struct Transfer {
  std::shared_ptr<WebDownload> download;
  const curl::CurlLibrary* api = nullptr;
  CURL* easy = nullptr;
  std::unique_ptr<os::PartialFile> file;
  bool failed = false;  // a callback stopped the transfer with `failure`
  DownloadError failure;
  int httpError = 0;
  char curlError[CURL_ERROR_SIZE] = {};

  bool Fail(DownloadError error) {
    failed = true;
    failure = std::move(error);
    return false;
  }
  long ResponseCode() const {
    long code = 0;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // Sets up the destination once the final response is known; false stops the transfer.
  bool Respond() {
    auto delegate = download->delegate();
    if (!delegate) return Fail(URLError(kURLErrorCancelled, "no one is waiting for it"));
    curl_off_t length = -1;
    api->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    delegate->didReceiveResponse(*download, length >= 0 ? static_cast<std::int64_t>(length) : -1);
    char* effective = nullptr;
    api->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string_view where = effective ? effective : "";
    where = where.substr(0, std::min(where.find('?'), where.find('#')));
    std::string suggested(where.substr(where.rfind('/') + 1));
    std::string path = delegate->decideDestination(*download, suggested);
    if (path.empty()) return Fail(URLError(kURLErrorCannotCreateFile, "no acceptable file name"));
    file = std::make_unique<os::PartialFile>(path, 0666);  // an ordinary file of the user's, once complete
    // An empty write makes the hidden file, so a folder that cannot take it fails here.
    if (!file->Write(nullptr, 0))
      return Fail(URLError(kURLErrorCannotCreateFile, std::strerror(file->error())));
    delegate->didCreateDestination(*download, path);
    return true;
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The end of one response's headers: interim and followed redirects are not the answer.
  long code = t.ResponseCode();
  if (code < 200) return n;
  if (code >= 300 && code < 400) {
    char* location = nullptr;
    t.api->easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (location) return n;
  }
  if (code >= 300) {
    t.httpError = static_cast<int>(code);
    return 0;
  }
  if (t.file) return n;  // trailers of a chunked body end the same way
  return t.Respond() ? n : 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.file && !t.Respond()) return CURL_WRITEFUNC_ERROR;
  if (!t.file->Write(data, n)) {
    t.Fail(URLError(kURLErrorCannotWriteToFile, std::strerror(t.file->error())));
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto delegate = t.download->delegate()) delegate->didReceiveDataOfLength(*t.download, n);
  return n;
}

DownloadError FromCurl(CURLcode rc, const Transfer& t) {
  if (t.failed) return t.failure;
  if (t.httpError != 0) return {kHTTPErrorDomain, t.httpError, "HTTP " + std::to_string(t.httpError)};
  std::string what = t.curlError[0] ? t.curlError : t.api->easy_strerror(rc);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError(kURLErrorUnsupportedURL, what);
    case CURLE_URL_MALFORMAT: return URLError(kURLErrorBadURL, what);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError(kURLErrorCannotFindHost, what);
    case CURLE_COULDNT_CONNECT: return URLError(kURLErrorCannotConnectToHost, what);
    case CURLE_OPERATION_TIMEDOUT: return URLError(kURLErrorTimedOut, what);
    case CURLE_TOO_MANY_REDIRECTS: return URLError(kURLErrorHTTPTooManyRedirects, what);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return URLError(kURLErrorNetworkConnectionLost, what);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return URLError(kURLErrorSecureConnectionFailed, what);
    default: return URLError(kURLErrorBadServerResponse, what);
  }
}

}  // namespace

// The process's one multi handle and the thread that drives it. Made at the first download and
// never destroyed: a download may still be running when the program ends.
class DownloadService {
 public:
  static DownloadService& Shared() {
    static DownloadService* service = new DownloadService();
    return *service;
  }

  // False when libcurl cannot be used; the download then never starts.
  bool Add(std::shared_ptr<WebDownload> download) {
    std::call_once(started_, [this] { Begin(); });
    if (multi_ == nullptr) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(std::move(download));
      ++active_;
    }
    Wake();
    return true;
  }
  void Wake() {
    if (multi_ != nullptr) api_->multi_wakeup(multi_);
  }
  int threads() const { return threads_.load(); }
  int active() const { return active_.load(); }

 private:
  void Begin() {
    api_ = curl::LoadCurl();
    if (api_ == nullptr) return;
    multi_ = api_->multi_init();
    if (multi_ == nullptr) return;
    ++threads_;
    std::thread([this] { Run(); }).detach();
    // Runs at the program's normal end, before static objects go.
    std::atexit([] { Shared().Stop(kStopBound); });
  }

  // Drops every transfer and its hidden file, and ends the service thread; waits for that up
  // to `bound`. No delegate hears of it: the program is ending.
  void Stop(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    stoppedChanged_.wait_for(lock, bound, [this] { return stopped_; });
  }

  void Run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
          for (auto& t : transfers_) {
            api_->multi_remove_handle(multi_, t->easy);
            api_->easy_cleanup(t->easy);
          }
          transfers_.clear();  // each hidden file goes with its transfer
          pending_.clear();
          stopped_ = true;
          stoppedChanged_.notify_all();
          return;
        }
      }
      Admit();
      Reap();
      int running = 0;
      api_->multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = api_->multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = std::find_if(transfers_.begin(), transfers_.end(),
                               [&](const auto& t) { return t->easy == msg->easy_handle; });
        if (it == transfers_.end()) continue;
        CURLcode rc = msg->data.result;
        End(it, rc);  // the message is not read past this point
      }
      api_->multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
  }

  // New downloads join the multi handle.
  void Admit() {
    std::vector<std::shared_ptr<WebDownload>> adds;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      adds.swap(pending_);
    }
    for (auto& download : adds) {
      auto t = std::make_unique<Transfer>();
      t->download = std::move(download);
      t->api = api_;
      t->easy = api_->easy_init();
      if (t->easy == nullptr) {
        Report(*t, URLError(kURLErrorBadServerResponse, "out of memory"));
        --active_;
        continue;
      }
      if (auto delegate = t->download->delegate()) delegate->downloadDidBegin(*t->download);
      CURL* e = t->easy;
      api_->easy_setopt(e, CURLOPT_URL, t->download->url().c_str());
      curl::SetWebFetchOptions(*api_, e, "lumenmac/" LUMEN_VERSION);
      curl::SetStallLimit(*api_, e, gStallSeconds.load());
      api_->easy_setopt(e, CURLOPT_ERRORBUFFER, t->curlError);
      api_->easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
      api_->easy_setopt(e, CURLOPT_HEADERDATA, t.get());
      api_->easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
      api_->easy_setopt(e, CURLOPT_WRITEDATA, t.get());
      api_->multi_add_handle(multi_, e);
      transfers_.push_back(std::move(t));
    }
  }

  // Cancelled downloads, and those whose delegate is gone, leave the multi handle.
  void Reap() {
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      Transfer& t = **it;
      if (t.download->isCancelled() || t.download->delegate() == nullptr) {
        t.failed = true;
        t.failure = URLError(kURLErrorCancelled, "cancelled");
        it = End(it, CURLE_ABORTED_BY_CALLBACK);
      } else {
        ++it;
      }
    }
  }

  using Iterator = std::vector<std::unique_ptr<Transfer>>::iterator;

  Iterator End(Iterator it, CURLcode rc) {
    std::unique_ptr<Transfer> t = std::move(*it);
    it = transfers_.erase(it);
    api_->multi_remove_handle(multi_, t->easy);
    long code = t->ResponseCode();
    api_->easy_cleanup(t->easy);
    t->easy = nullptr;
    if (rc == CURLE_OK && !t->failed && code >= 200 && code < 300) {
      if (!t->file && !t->Respond()) {
        // Respond has said why.
      } else if (!t->file->Commit(os::PartialFile::Flush::kWhenReplacing)) {
        t->Fail(URLError(kURLErrorCannotMoveFile, std::strerror(t->file->error())));
      } else {
        if (auto delegate = t->download->delegate()) delegate->didFinish(*t->download);
        --active_;
        return it;
      }
    }
    if (t->file) t->file->Discard();
    Report(*t, rc == CURLE_OK && !t->failed ? URLError(kURLErrorBadServerResponse, "no answer")
                                            : FromCurl(rc, *t));
    --active_;
    return it;
  }

  static void Report(const Transfer& t, const DownloadError& error) {
    if (auto delegate = t.download->delegate()) delegate->didFailWithError(*t.download, error);
  }

  std::once_flag started_;
  const curl::CurlLibrary* api_ = nullptr;
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::condition_variable stoppedChanged_;
  bool stopping_ = false, stopped_ = false;
  std::vector<std::shared_ptr<WebDownload>> pending_;
  std::vector<std::unique_ptr<Transfer>> transfers_;  // the service thread's alone
  std::atomic<int> threads_{0}, active_{0};
};

std::shared_ptr<WebDownload> WebDownload::Start(const std::string& url,
                                                std::weak_ptr<WebDownloadDelegate> delegate) {
  auto download = std::make_shared<WebDownload>(url, delegate);
  if (!DownloadService::Shared().Add(download)) {
    if (auto d = delegate.lock())
      d->didFailWithError(*download, URLError(kURLErrorLibraryMissing, "libcurl cannot be loaded"));
  }
  return download;
}

std::shared_ptr<WebDownload> WebDownload::Refused(const std::string& url) {
  return std::make_shared<WebDownload>(url, std::weak_ptr<WebDownloadDelegate>());
}

void WebDownload::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  DownloadService::Shared().Wake();
}

int WebDownload::ServiceThreadsStarted() { return DownloadService::Shared().threads(); }
int WebDownload::ActiveTransfers() { return DownloadService::Shared().active(); }
void WebDownload::SetStallSecondsForTesting(long seconds) { gStallSeconds = seconds; }

int RecordDownloadOrigin(const std::string& path, const std::string& url) {
  if (::setxattr(path.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) == 0) return 0;
  return errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
}

}  // namespace lumen::mac
