#include "win/sys/url_download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "common/curl/curl_library.h"
#include "common/curl/transfer_options.h"
#include "common/os/partial_file.h"
#include "common/text/utf.h"
#include "win/sys/download_binding.h"
#include "win/sys/win_error.h"
#include "win/sys/win_timer.h"

namespace lumen::win {
namespace {

// Called only once URLDownloadToFileW has loaded the library.
const curl::CurlLibrary& Api() { return *curl::LoadCurl(); }

HRESULT FromErrno(int error) {
  return HRESULT_FROM_WIN32(FileErrorFromErrno(error, kErrorWriteFault));
}

// libcurl is told of an abort by the progress callback, which checks the flag.
class CurlBinding final : public DownloadBinding {
 private:
  ~CurlBinding() override = default;
};

struct Transfer {
  CURL* curl = nullptr;
  CURLU* parsed = nullptr;
  IBindStatusCallback* callback = nullptr;
  CurlBinding* binding = nullptr;
  std::wstring url, target, host;
  std::string directory, targetPath;
  std::unique_ptr<os::PartialFile> file;  // the body, hidden until it is complete
  std::uint64_t received = 0, expected = 0;
  std::uint64_t reportedBytes = 0;
  std::uint32_t reportedTick = 0;
  bool reportedData = false;
  HRESULT stopResult = S_OK;  // why a callback asked the transfer to stop
  std::string headerLine;

  // Reports to the callback; false when the transfer must stop.
  bool Report(std::uint64_t progress, std::uint64_t maximum, std::uint32_t code,
              const std::wstring& text) {
    if (binding->aborted()) {
      stopResult = E_ABORT;
      return false;
    }
    if (!callback) return true;
    // Counts are 32 bits wide in this interface; larger files wrap.
    HRESULT hr = callback->OnProgress(static_cast<std::uint32_t>(progress),
                                      static_cast<std::uint32_t>(maximum), code, text.c_str());
    if (FAILED(hr)) {
      stopResult = hr;
      return false;
    }
    return true;
  }

  long ResponseCode() const {
    long code = 0;
    Api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

std::wstring Wide(const char* s) { return s ? text::Utf8ToWide(s) : std::wstring(); }

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // End of one response's headers.
  long code = t.ResponseCode();
  if (code >= 300 && code < 400) {
    char* location = nullptr;
    Api().easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &location);
    if (location && !t.Report(0, 0, BINDSTATUS_REDIRECTING, Wide(location))) return 0;
  } else if (code >= 200 && code < 300) {
    char* type = nullptr;
    Api().easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &type);
    curl_off_t length = -1;
    Api().easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.expected = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    if (!t.Report(0, 0, BINDSTATUS_MIMETYPEAVAILABLE, Wide(type ? type : "application/octet-stream")))
      return 0;
    if (!t.Report(0, t.expected, BINDSTATUS_BEGINDOWNLOADDATA, t.url)) return 0;
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t.binding->aborted()) {
    t.stopResult = E_ABORT;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.file->Write(data, n)) {
    t.stopResult = FromErrno(t.file->error());
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  // Reports at most every 64 KiB or tenth of a second, and always for the first data.
  std::uint32_t now = GetTickCount();
  if (!t.reportedData || t.received - t.reportedBytes >= 65536 || now - t.reportedTick >= 100) {
    t.reportedData = true;
    t.reportedBytes = t.received;
    t.reportedTick = now;
    if (!t.Report(t.received, t.expected, BINDSTATUS_DOWNLOADINGDATA, t.url))
      return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called at least once a second whatever the network does, so Abort is seen promptly.
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.binding->aborted()) {
    t.stopResult = E_ABORT;
    return 1;
  }
  return 0;
}

int OnSocket(void* user, curl_socket_t, curlsocktype) {
  auto& t = *static_cast<Transfer*>(user);
  return t.Report(0, 0, BINDSTATUS_CONNECTING, t.host) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

int OnPrereq(void* user, char* ip, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  return t.Report(0, 0, BINDSTATUS_SENDINGREQUEST, Wide(ip)) ? CURL_PREREQFUNC_OK
                                                                : CURL_PREREQFUNC_ABORT;
}


HRESULT FromCurl(CURLcode rc, const Transfer& t) {
  if (t.binding->aborted()) return E_ABORT;
  if (FAILED(t.stopResult)) return t.stopResult;
  switch (rc) {
    case CURLE_OK: return S_OK;
    case CURLE_UNSUPPORTED_PROTOCOL: return INET_E_UNKNOWN_PROTOCOL;
    case CURLE_URL_MALFORMAT: return INET_E_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return INET_E_RESOURCE_NOT_FOUND;
    case CURLE_COULDNT_CONNECT: return INET_E_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return INET_E_CONNECTION_TIMEOUT;
    case CURLE_HTTP_RETURNED_ERROR: return DownloadResultOfHttpStatus(t.ResponseCode());
    case CURLE_TOO_MANY_REDIRECTS: return INET_E_REDIRECT_FAILED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return INET_E_SECURITY_PROBLEM;
    default: return INET_E_DOWNLOAD_FAILURE;
  }
}

HRESULT Run(Transfer& t) {
  std::string url = text::WideToUtf8(t.url);
  CURLU* parsed = t.parsed;
  if (Api().url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return INET_E_INVALID_URL;
  char* scheme = nullptr;
  char* host = nullptr;
  Api().url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  Api().url_get(parsed, CURLUPART_HOST, &host, 0);
  std::string schemeText = scheme ? scheme : "", hostText = host ? host : "";
  Api().free(scheme);
  Api().free(host);
  if (schemeText != "http" && schemeText != "https") return INET_E_UNKNOWN_PROTOCOL;

  t.host = text::Utf8ToWide(hostText);
  if (!t.Report(0, 0, BINDSTATUS_FINDINGRESOURCE, t.host)) return FromCurl(CURLE_OK, t);

  CURL* curl = t.curl;
  Api().easy_setopt(curl, CURLOPT_CURLU, parsed);
  curl::SetWebFetchOptions(Api(), curl, "lumenwin/" LUMEN_VERSION);
  Api().easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  Api().easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  Api().easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  Api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  Api().easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  Api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  Api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTick);
  Api().easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  Api().easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  Api().easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
  Api().easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnPrereq);
  Api().easy_setopt(curl, CURLOPT_PREREQDATA, &t);

  CURLcode rc = Api().easy_perform(curl);
  HRESULT hr = FromCurl(rc, t);
  if (FAILED(hr)) return hr;
  long code = t.ResponseCode();
  if (code < 200 || code > 299) return INET_E_DOWNLOAD_FAILURE;

  // Complete: flush it to disk and give it its name.
  if (!t.file->Commit()) return FromErrno(t.file->error());
  std::uint64_t total = t.expected ? t.expected : t.received;
  if (!t.Report(t.received, total, BINDSTATUS_ENDDOWNLOADDATA, t.target)) {
    // Stopped at the very last moment: the caller is told it was aborted, so no file remains.
    ::unlink(t.targetPath.c_str());
    return FromCurl(CURLE_OK, t);
  }
  return S_OK;
}

// The target must name a file in an existing folder.
HRESULT CheckTarget(Transfer& t) {
  t.targetPath = text::WideToUtf8(t.target);
  std::size_t slash = t.targetPath.rfind('/');
  std::string name = slash == std::string::npos ? t.targetPath : t.targetPath.substr(slash + 1);
  t.directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : t.targetPath.substr(0, slash));
  if (name.empty() || name == "." || name == "..") return HRESULT_FROM_WIN32(kErrorAccessDenied);
  struct stat st {};
  if (::stat(t.directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return HRESULT_FROM_WIN32(kErrorPathNotFound);
  if (::stat(t.targetPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return HRESULT_FROM_WIN32(kErrorAccessDenied);
  return S_OK;
}

}  // namespace

HRESULT URLDownloadToFileW(IUnknown*, const wchar_t* url, const wchar_t* fileName, DWORD,
                           IBindStatusCallback* callback) {
  if (!url || !*url) return INET_E_INVALID_URL;
  if (!fileName || !*fileName) return HRESULT_FROM_WIN32(kErrorFileNotFound);

  Transfer t;
  t.url = url;
  t.target = fileName;
  t.callback = callback;
  if (HRESULT hr = CheckTarget(t); FAILED(hr)) return hr;
  // The parsed URL must outlive the easy handle that refers to it.
  const curl::CurlLibrary* curl_ = curl::LoadCurl();
  if (curl_ == nullptr) return INET_E_DOWNLOAD_FAILURE;
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsedGuard(curl_->url(), curl_->url_cleanup);
  std::unique_ptr<CURL, void (*)(CURL*)> curlGuard(curl_->easy_init(), curl_->easy_cleanup);
  t.parsed = parsedGuard.get();
  t.curl = curlGuard.get();
  if (!t.parsed || !t.curl) return E_OUTOFMEMORY;
  t.binding = new CurlBinding;
  t.file = std::make_unique<os::PartialFile>(t.targetPath);

  HRESULT hr = callback ? callback->OnStartBinding(0, t.binding) : S_OK;
  if (SUCCEEDED(hr)) hr = Run(t);
  if (hr == S_FALSE) hr = S_OK;
  if (FAILED(hr)) t.file->Discard();
  t.binding->Finish(hr);
  if (callback) callback->OnStopBinding(hr, nullptr);
  t.binding->Release();
  return hr;
}

}  // namespace lumen::win
