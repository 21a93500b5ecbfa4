#include "mac/app/download_handlers.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "mac/bridge/debug_logging.h"
#include "mac/bridge/internal_failure.h"
#include "mac/bridge/qsb_request_router.h"
#include "mac/bridge/url_string_additions.h"
#include "mac/sys/main_thread.h"
#include "mac/sys/user_folders.h"

namespace lumen::mac {
namespace {

constexpr std::string_view kMarker = "/download";
std::atomic<std::int64_t> gCleanupDelayMs{10000};

std::size_t FindIgnoringCase(std::string_view text, std::string_view marker) {
  for (std::size_t i = 0; i + marker.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < marker.size() && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                                    std::tolower(static_cast<unsigned char>(marker[k])))
      ++k;
    if (k == marker.size()) return i;
  }
  return std::string_view::npos;
}

// An absolute URL as the URL loading system accepts one: a scheme, then only characters that
// may stand in a URL, every "%" starting an escape.
bool IsValidURL(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (colon + 1 == url.size()) return false;
  for (std::size_t i = colon + 1; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    if (c == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(url[i + 2]))))
      return false;
  }
  return true;
}

// The longest name the usual file systems take, in bytes (APFS, ext4 and most others).
constexpr std::size_t kLongestFileName = 255;

// The next code point of well-formed UTF-8 at `at`, which moves past it; nothing when the
// bytes there are no such thing.
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& at) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  std::size_t n;
  char32_t cp;
  if (lead < 0x80) n = 0, cp = lead;
  else if ((lead & 0xe0) == 0xc0) n = 1, cp = lead & 0x1f;
  else if ((lead & 0xf0) == 0xe0) n = 2, cp = lead & 0x0f;
  else if ((lead & 0xf8) == 0xf0) n = 3, cp = lead & 0x07;
  else return std::nullopt;
  if (at + n >= s.size()) return std::nullopt;
  for (std::size_t k = 1; k <= n; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  static constexpr char32_t kShortest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  at += n + 1;
  return cp;
}

// Characters that make a name show as something it is not, wherever the user meets it (the
// folder's listing, a dialog, a log line): controls and line breaks split or hide it, the
// direction controls reorder what follows them (a name ending "\u202Etxt.exe" shows as ending
// "exe.txt"), and a backslash is a folder separator to other systems and to the user's eye.
// Other invisible characters (zero-width spaces and joiners) stay: they move nothing, and
// scripts and emoji need the joiners.
bool IsMisleading(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '/' || cp == '\\' ||
         cp == 0x061c || cp == 0x200e || cp == 0x200f ||  // letter marks
         (cp >= 0x2028 && cp <= 0x202e) ||                 // line and paragraph separators, embeddings
         (cp >= 0x2066 && cp <= 0x2069);                   // isolates
}

// A name the file may take in the downloads folder: one that stays inside it, is not hidden
// (nor one of the service's own hidden part files), fits the file system, and reads as what
// it is. Anything else is refused, never rewritten, so the file keeps the name the page asked
// for or does not exist.
bool IsAcceptableFileName(std::string_view name) {
  if (name.empty() || name.size() > kLongestFileName || name.front() == '.') return false;
  for (std::size_t at = 0; at < name.size();) {
    std::optional<char32_t> cp = NextCodePoint(name, at);
    if (!cp || IsMisleading(*cp)) return false;
  }
  return true;
}

QSBResponsePtr MissingDownloadPath() {
  return QSBRequestResponse::initWithErrorCodeMessageString(400, "missing download path");
}

}  // namespace

QSBResponsePtr DownloadHandler::processRequest(const URLRequest& request) {
  const std::string& url = request.url;
  std::size_t query = url.find('?');
  if (query == std::string::npos) return MissingDownloadPath();
  auto fileURL = UrlDecodedSubstringFollowingString(std::string_view(url).substr(0, query), kMarker);
  if (!fileURL || !IsValidURL(*fileURL)) return MissingDownloadPath();

  const std::string id = StringWithUUID();
  const std::string base = url.substr(0, FindIgnoringCase(url, kMarker));
  const std::string progressPath = "/download/progress/" + id;
  const std::string cancelPath = "/download/cancel/" + id;

  // Registering from inside routing takes the router's lock again, on this same thread.
  QSBRequestRouter& router = QSBRequestRouter::sharedRouter();
  router.registerHandler(Downloader::initWithUrl(*fileURL, progressPath));
  router.registerHandler(std::make_shared<CancelDownloadHandler>(cancelPath));
  return QSBRequestResponse::initWithDictionaryForJSONResponse(
      Dictionary{{"progressURL", base + progressPath}, {"cancelURL", base + cancelPath}});
}

std::shared_ptr<Downloader> Downloader::initWithUrl(const std::string& url, const std::string& restPath) {
  Require(!url.empty(), "url != nil");
  Require(!restPath.empty(), "restPath != nil");
  auto downloader = std::make_shared<Downloader>(url, restPath);
  std::weak_ptr<Downloader> weak = downloader;
  downloader->_observer = NotificationCenter::Default().AddObserver(
      kCancelDownloadNotification, nullptr, [weak](const Notification& n) {
        if (auto self = weak.lock()) self->cancelDownload(n);
      });
  if (!downloadPathForURL(url)) {
    // A name that would leave the folder is refused before anything is fetched.
    downloader->didFailWithError(*WebDownload::Refused(url),
                                 {kURLErrorDomain, kURLErrorCannotCreateFile, "no acceptable file name"});
    return downloader;
  }
  downloader->_webDownload = WebDownload::Start(url, downloader);
  return downloader;
}

Downloader::~Downloader() {
  NotificationCenter::Default().RemoveObserver(_observer);
  // A download that no page can see any more is not worth finishing.
  if (_webDownload) _webDownload->cancel();
}

void Downloader::setCleanupDelay(std::chrono::milliseconds delay) { gCleanupDelayMs = delay.count(); }
std::chrono::milliseconds Downloader::cleanupDelay() { return std::chrono::milliseconds(gCleanupDelayMs.load()); }

std::optional<std::string> Downloader::downloadPathForURL(const std::string& url) {
  const std::string path = ParseURL(url).path;
  auto name = ReplacingPercentEscapes(std::string_view(path).substr(path.rfind('/') + 1));
  if (!name || !IsAcceptableFileName(*name)) return std::nullopt;
  return UserDownloadsFolder() + "/" + *name;
}

QSBResponsePtr Downloader::processRequest(const URLRequest&) {
  Dictionary answer{{"progress", _progress.load()},
                    {"total", _total.load()},
                    {"status", isCanceled.load() ? 206 : static_cast<int>(_status.load())}};
  std::lock_guard<std::mutex> lock(_pathLock);
  if (_downloadPath) answer.Set("path", *_downloadPath);
  return QSBRequestResponse::initWithDictionaryForJSONResponse(answer);
}

void Downloader::cancelDownload(const Notification&) {
  if (IsMLogEnabled()) MLog("In Downloader::cancelDownload");
  if (isCanceled.exchange(true)) return;
  if (_webDownload) _webDownload->cancel();
}

void Downloader::didReceiveResponse(WebDownload&, std::int64_t expectedLength) { _total = expectedLength; }

std::string Downloader::decideDestination(WebDownload&, const std::string&) {
  // The name the server suggests is not used: the file is named after the URL asked for.
  return downloadPathForURL(_url).value_or("");
}

void Downloader::didCreateDestination(WebDownload&, const std::string& path) {
  std::lock_guard<std::mutex> lock(_pathLock);
  _downloadPath = path;
}

void Downloader::didReceiveDataOfLength(WebDownload&, std::uint64_t length) {
  _progress.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
}

void Downloader::didFinish(WebDownload&) {
  _progress = _total.load();
  std::int32_t running = 0;
  _status.compare_exchange_strong(running, 200);
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> lock(_pathLock);
    path = _downloadPath;
  }
  // Where the platform lifts its quarantine mark from a download, this one notes its source.
  if (path && path->size() <= 1023) {
    int result = RecordDownloadOrigin(*path, _url);
    if (result != 0 && IsMLogEnabled()) {
      char line[40];
      std::snprintf(line, sizeof line, "setxattr is %08x", static_cast<unsigned>(result));
      MLog(line);
    }
  }
  auto self = shared_from_this();
  PerformOnMainThread([self] { self->downloadFinishMainThread(); });
}

void Downloader::didFailWithError(WebDownload&, const DownloadError& error) {
  if (IsMLogEnabled()) MLog("in Downloader::download:didFailWithError");
  {
    std::lock_guard<std::mutex> lock(_pathLock);
    _error = error;
  }
  _status = error.code >= 0 ? error.code : 500;
  auto self = shared_from_this();
  PerformOnMainThread([self] { self->downloadFinishMainThread(); });
}

void Downloader::downloadFinishMainThread() {
  auto self = shared_from_this();
  PerformOnMainThreadAfterDelay(cleanupDelay(), [self] { self->cleanUp(); });
}

void Downloader::cleanUp() { QSBRequestRouter::sharedRouter().unregisterHandler(shared_from_this()); }

QSBResponsePtr CancelDownloadHandler::processRequest(const URLRequest&) {
  NotificationCenter::Default().Post({kCancelDownloadNotification, this, {}});
  auto answer = QSBRequestResponse::initWithDictionaryForJSONResponse(Dictionary{{"canceled", 1}});
  auto self = shared_from_this();
  PerformOnMainThread([self] { self->cleanUp(); });
  return answer;
}

void CancelDownloadHandler::cleanUp() {
  QSBRequestRouter::sharedRouter().unregisterHandler(shared_from_this());
}

}  // namespace lumen::mac
