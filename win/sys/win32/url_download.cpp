#include "win/sys/url_download.h"

// The header's COM names live in lumen::win; the system's, included after it, are reached with
// "::" here (and its macros for the same result codes carry the same values).
#include <windows.h>
#include <sddl.h>
#include <urlmon.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/os/random.h"
#include "common/os/win32_files.h"
#include "win/sys/download_binding.h"
#include "win/sys/win_error.h"

namespace lumen::win {
namespace {

// The binding handed to our caller: Abort reaches the system's binding (from any thread) for as
// long as the transfer runs, and the result is ours, as the caller sees it at the end, not the
// system's (which counts an error page as a success).
class BindingAdapter final : public DownloadBinding {
 public:
  void Attach(::IBinding* real) {
    if (real) real->AddRef();
    std::lock_guard lock(mutex_);
    if (real_) real_->Release();
    real_ = real;
  }
  void Detach() { Attach(nullptr); }

 private:
  ~BindingAdapter() override { Detach(); }
  void OnAbort() override {
    ::IBinding* real = nullptr;
    {
      std::lock_guard lock(mutex_);
      real = real_;
      if (real) real->AddRef();
    }
    if (real) {
      real->Abort();
      real->Release();
    }
  }

  std::mutex mutex_;
  ::IBinding* real_ = nullptr;
};

bool IsHttpUrl(const std::wstring& url) {
  const std::size_t colon = url.find(L':');
  if (colon == std::wstring::npos) return false;
  std::wstring scheme = url.substr(0, colon);
  for (wchar_t& c : scheme)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return scheme == L"http" || scheme == L"https";
}


// The value of the response's Content-Length; -1 without one, or with a Content-Encoding.
long long PromisedLength(const std::wstring& headers) {
  long long length = -1;
  bool encoded = false;
  std::size_t start = 0;
  while (start < headers.size()) {
    std::size_t end = headers.find(L"\r\n", start);
    if (end == std::wstring::npos) end = headers.size();
    std::wstring line = headers.substr(start, end - start);
    start = end + 2;
    const std::size_t colon = line.find(L':');
    if (colon == std::wstring::npos) continue;
    std::wstring name = line.substr(0, colon);
    for (wchar_t& c : name)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    std::wstring value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == L' ' || value.front() == L'\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == L' ' || value.back() == L'\t')) value.pop_back();
    if (name == L"content-encoding" && !value.empty() && value != L"identity") encoded = true;
    if (name == L"content-length" && !value.empty() &&
        value.find_first_not_of(L"0123456789") == std::wstring::npos && value.size() < 19)
      length = std::stoll(value);
  }
  return encoded ? -1 : length;
}

// The status callback the system calls: it passes our caller the reports the header names, in
// its own types, and keeps back the end of the data and the stop, which the caller hears of
// only once the file has its name (or is gone). Through IHttpNegotiate it learns the HTTP
// status, as the system would save an error page as the file. Within the class the bare COM
// names are the system's: ours are written win::.
class Forwarder final : public ::IBindStatusCallback, public ::IHttpNegotiate {
 public:
  // The system may keep this object past the transfer: it holds its own reference to the binding.
  Forwarder(win::IBindStatusCallback* callback, BindingAdapter* binding)
      : callback_(callback), binding_(binding) {
    binding_->AddRef();
  }

  // IUnknown
  ::HRESULT STDMETHODCALLTYPE QueryInterface(const ::IID& iid, void** object) override {
    if (!object) return E_POINTER;
    if (::IsEqualGUID(iid, ::IID_IUnknown) || ::IsEqualGUID(iid, ::IID_IBindStatusCallback)) {
      *object = static_cast<::IBindStatusCallback*>(this);
    } else if (::IsEqualGUID(iid, ::IID_IHttpNegotiate)) {
      *object = static_cast<::IHttpNegotiate*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ::ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ::ULONG STDMETHODCALLTYPE Release() override {
    ::ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IBindStatusCallback
  ::HRESULT STDMETHODCALLTYPE OnStartBinding(::DWORD, ::IBinding* binding) override {
    binding_->Attach(binding);
    if (!callback_) return S_OK;
    const HRESULT hr = callback_->OnStartBinding(0, binding_);
    if (FAILED(hr)) stopResult_ = hr;
    return hr;
  }
  ::HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
  ::HRESULT STDMETHODCALLTYPE OnLowResource(::DWORD) override { return S_OK; }
  ::HRESULT STDMETHODCALLTYPE OnProgress(::ULONG progress, ::ULONG progressMax, ::ULONG code,
                                         LPCWSTR text) override {
    if (binding_->aborted()) return E_ABORT;
    switch (code) {
      case BINDSTATUS_REDIRECTING:
        // Redirects too may lead only to http and https.
        if (text && !IsHttpUrl(text)) {
          stopResult_ = INET_E_REDIRECT_FAILED;
          return E_ABORT;
        }
        if (text) visited_.push_back(text);
        break;
      case BINDSTATUS_BEGINDOWNLOADDATA:
      case BINDSTATUS_DOWNLOADINGDATA:
        // An error page is not worth receiving.
        if (httpStatus_ >= 300) return E_ABORT;
        received_ = progress;
        break;
      case BINDSTATUS_ENDDOWNLOADDATA:
        // Told once the file is complete under its name.
        received_ = progress;
        expected_ = progressMax;
        return S_OK;
      case BINDSTATUS_FINDINGRESOURCE:
      case BINDSTATUS_CONNECTING:
      case BINDSTATUS_SENDINGREQUEST:
      case BINDSTATUS_MIMETYPEAVAILABLE:
        break;
      default:
        return S_OK;  // the system's other reports (cache files and the like) are its own
    }
    return Report(progress, progressMax, code, text);
  }
  ::HRESULT STDMETHODCALLTYPE OnStopBinding(::HRESULT result, LPCWSTR) override {
    systemResult_ = result;
    binding_->Detach();
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE GetBindInfo(::DWORD* flags, ::BINDINFO*) override {
    // Always the server's current file, and nothing of it kept in the cache.
    if (flags) *flags = BINDF_GETNEWESTVERSION | BINDF_NOWRITECACHE;
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE OnDataAvailable(::DWORD, ::DWORD, ::FORMATETC*,
                                              ::STGMEDIUM*) override {
    return binding_->aborted() ? E_ABORT : S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE OnObjectAvailable(const ::IID&, ::IUnknown*) override { return S_OK; }

  // IHttpNegotiate
  ::HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, ::DWORD,
                                                   LPWSTR* additionalHeaders) override {
    if (additionalHeaders) *additionalHeaders = nullptr;
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE OnResponse(::DWORD code, LPCWSTR headers, LPCWSTR,
                                         LPWSTR* additionalHeaders) override {
    if (additionalHeaders) *additionalHeaders = nullptr;
    httpStatus_ = code;
    if (headers) promisedLength_ = PromisedLength(headers);
    return S_OK;
  }

  // Reports to our caller; a failure it answers stops the transfer.
  HRESULT Report(std::uint32_t progress, std::uint32_t maximum, std::uint32_t code,
                 const wchar_t* text) {
    if (binding_->aborted()) return E_ABORT;
    if (!callback_) return S_OK;
    const HRESULT hr = callback_->OnProgress(progress, maximum, code, text ? text : L"");
    if (FAILED(hr)) stopResult_ = hr;
    return hr;
  }

  // What the transfer came to, before the file is moved into place.
  HRESULT Outcome(HRESULT returned) const {
    if (binding_->aborted()) return E_ABORT;
    if (FAILED(stopResult_)) return stopResult_;
    if (httpStatus_ >= 400) return DownloadResultOfHttpStatus(static_cast<long>(httpStatus_));
    if (FAILED(returned)) return returned;
    if (FAILED(systemResult_)) return systemResult_;
    // A redirect the system did not follow (or any status outside success) is no file.
    if (httpStatus_ != 0 && (httpStatus_ < 200 || httpStatus_ > 299)) return INET_E_DOWNLOAD_FAILURE;
    return S_OK;
  }
  // The body's length as the server announced it; -1 when it did not, or when the body is
  // decoded on its way (its length on the wire is then not the file's).
  long long promisedLength() const { return promisedLength_; }
  // The URLs the transfer was sent on to, as far as the system reported them.
  const std::vector<std::wstring>& visited() const { return visited_; }
  HRESULT stopResult() const { return stopResult_; }
  std::uint32_t received() const { return received_; }
  std::uint32_t expected() const { return expected_; }

 private:
  ~Forwarder() { binding_->Release(); }
  std::atomic<::ULONG> refs_{1};
  win::IBindStatusCallback* callback_;  // in this class, the bare name is the system's
  BindingAdapter* binding_;
  HRESULT stopResult_ = S_OK, systemResult_ = S_OK;
  ::DWORD httpStatus_ = 0;
  long long promisedLength_ = -1;
  std::vector<std::wstring> visited_;
  std::uint32_t received_ = 0, expected_ = 0;
};

// A name of our own beside the target, made (and so reserved) empty; the system writes the body
// over it, which keeps the file's access list: the user's and the system's alone, as a partial
// file of common/os has, and so the file keeps once complete. Empty when the folder takes no
// file.
std::wstring MakePartialName(const std::wstring& folder, DWORD& error) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::wstring user = os::win32::UserSid();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (user.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          (L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)").c_str(), SDDL_REVISION_1,
                          &descriptor, nullptr)) {
    error = user.empty() ? ERROR_ACCESS_DENIED : ::GetLastError();
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::wstring made;
  error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    std::uint8_t raw[6];
    if (!os::FillRandom(raw).ok()) {
      error = ERROR_GEN_FAILURE;
      break;
    }
    std::wstring name = folder + L".lumen-download-";
    for (std::uint8_t b : raw) name += static_cast<wchar_t>(kAlphabet[b % (sizeof kAlphabet - 1)]);
    name += L".part";
    const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      error = ERROR_SUCCESS;
      made = std::move(name);
      break;
    }
    error = ::GetLastError();
  }
  ::LocalFree(descriptor);
  return made;
}

// The target must name a file in an existing folder; `folder` gets the folder with its
// separator ("" for the current one).
HRESULT CheckTarget(const std::wstring& target, std::wstring& folder) {
  const std::size_t slash = target.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
  folder = slash == std::wstring::npos ? L"" : target.substr(0, slash + 1);
  if (name.empty() || name == L"." || name == L"..") return HRESULT_FROM_WIN32(kErrorAccessDenied);
  const DWORD folderAttributes =
      ::GetFileAttributesW(folder.empty() ? L"." : folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return HRESULT_FROM_WIN32(kErrorPathNotFound);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return HRESULT_FROM_WIN32(kErrorAccessDenied);
  return S_OK;
}

long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<long long>(static_cast<unsigned long long>(data.nFileSizeHigh) << 32 |
                                data.nFileSizeLow);
}

// The transfer itself into the reserved partial file, which takes the target's name only when
// the body is complete and no error page.
HRESULT Transfer(const std::wstring& url, const std::wstring& target, const std::wstring& partial,
                 Forwarder* forwarder) {
  const HRESULT returned = ::URLDownloadToFileW(nullptr, url.c_str(), partial.c_str(), 0,
                                                static_cast<::IBindStatusCallback*>(forwarder));
  HRESULT hr = forwarder->Outcome(returned);
  if (FAILED(hr)) return hr;
  // The system takes a body cut off before its announced length for a whole one.
  const long long whole = FileSize(partial);
  if (forwarder->promisedLength() >= 0 && whole != forwarder->promisedLength())
    return INET_E_DOWNLOAD_FAILURE;
  // Counts are 32 bits wide in this interface; larger files wrap.
  const std::uint32_t size = static_cast<std::uint32_t>(whole);
  const DWORD moved = os::win32::MoveReplacing(partial, target, true);
  if (moved != ERROR_SUCCESS) return HRESULT_FROM_WIN32(moved);
  const std::uint32_t received = forwarder->received() > size ? forwarder->received() : size;
  const std::uint32_t total = forwarder->expected() ? forwarder->expected() : received;
  if (FAILED(forwarder->Report(received, total, BINDSTATUS_ENDDOWNLOADDATA, target.c_str()))) {
    // Stopped at the very last moment: the caller is told it was aborted, so no file remains.
    ::DeleteFileW(target.c_str());
    return E_ABORT;
  }
  return S_OK;
}

}  // namespace

HRESULT URLDownloadToFileW(IUnknown*, const wchar_t* url, const wchar_t* fileName, DWORD,
                           IBindStatusCallback* callback) {
  if (!url || !*url) return INET_E_INVALID_URL;
  if (!fileName || !*fileName) return HRESULT_FROM_WIN32(kErrorFileNotFound);
  const std::wstring target = fileName;
  std::wstring folder;
  if (HRESULT hr = CheckTarget(target, folder); FAILED(hr)) return hr;

  // The monikers need COM on this thread; a thread already in another apartment keeps it.
  const ::HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto* binding = new BindingAdapter;
  auto* forwarder = new Forwarder(callback, binding);
  HRESULT hr = S_OK;
  std::wstring partial;
  if (!IsHttpUrl(url)) {
    // Refused before any connection, as the caller sees a transfer that found nothing.
    if (callback) callback->OnStartBinding(0, binding);
    hr = INET_E_UNKNOWN_PROTOCOL;
  } else {
    DWORD error = ERROR_SUCCESS;
    partial = MakePartialName(folder, error);
    if (partial.empty()) {
      hr = HRESULT_FROM_WIN32(error);
    } else {
      hr = Transfer(url, target, partial, forwarder);
      // The system keeps a copy of each body (error pages too) in the user's Internet cache;
      // the file is all the caller asked for.
      ::DeleteUrlCacheEntryW(url);
      for (const std::wstring& next : forwarder->visited()) ::DeleteUrlCacheEntryW(next.c_str());
      // Whatever the system left of a failed or stopped body goes (and nothing is left of one
      // that took its name).
      if (FAILED(hr)) ::DeleteFileW(partial.c_str());
    }
  }
  binding->Detach();
  binding->Finish(hr);
  if (callback) callback->OnStopBinding(hr, nullptr);
  forwarder->Release();
  binding->Release();
  if (com == S_OK || com == S_FALSE) ::CoUninitialize();
  return hr;
}

}  // namespace lumen::win
