#pragma once
// URL-to-file download with a status callback, over libcurl.
//
// The transfer runs on the calling thread. The callback sees OnStartBinding with the binding
// (whose Abort stops the transfer from any thread), OnProgress reports with BINDSTATUS codes
// (1 finding resource, 2 connecting, 11 sending request, 3 redirecting, 13 MIME type,
// 4 begin data, 5 data, and 6 end of data once the file is complete under its name), and
// OnStopBinding with the result. The body streams into a hidden temporary file beside the
// target, which is renamed to the target's name only when the body is complete; a failed or
// stopped transfer leaves no file behind. Only http and https URLs are fetched (redirects too).
//
// Results: S_OK; E_ABORT when OnProgress answered E_ABORT or Abort was called; INET_E_* for
// network and HTTP failures (404/410 INET_E_OBJECT_NOT_FOUND, 401/407
// INET_E_AUTHENTICATION_REQUIRED, 403 E_ACCESSDENIED, other HTTP errors and cut-off bodies
// INET_E_DOWNLOAD_FAILURE, unknown host INET_E_RESOURCE_NOT_FOUND, refused connection
// INET_E_CANNOT_CONNECT); HRESULT_FROM_WIN32 codes when the target cannot be written.
#include <cstdint>

#include "win/sys/com_base.h"

namespace lumen::win {

using DWORD = std::uint32_t;

inline constexpr HRESULT INET_E_NO_SESSION = MakeHresult(0x800C0003u);
inline constexpr HRESULT INET_E_CANNOT_CONNECT = MakeHresult(0x800C0004u);
inline constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = MakeHresult(0x800C0005u);
inline constexpr HRESULT INET_E_OBJECT_NOT_FOUND = MakeHresult(0x800C0006u);
inline constexpr HRESULT INET_E_DATA_NOT_AVAILABLE = MakeHresult(0x800C0007u);
inline constexpr HRESULT INET_E_DOWNLOAD_FAILURE = MakeHresult(0x800C0008u);
inline constexpr HRESULT INET_E_AUTHENTICATION_REQUIRED = MakeHresult(0x800C0009u);
inline constexpr HRESULT INET_E_CONNECTION_TIMEOUT = MakeHresult(0x800C000Bu);
inline constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = MakeHresult(0x800C000Du);
inline constexpr HRESULT INET_E_SECURITY_PROBLEM = MakeHresult(0x800C000Eu);
inline constexpr HRESULT INET_E_REDIRECT_FAILED = MakeHresult(0x800C0014u);

enum BINDSTATUS : std::uint32_t {
  BINDSTATUS_FINDINGRESOURCE = 1,
  BINDSTATUS_CONNECTING = 2,
  BINDSTATUS_REDIRECTING = 3,
  BINDSTATUS_BEGINDOWNLOADDATA = 4,
  BINDSTATUS_DOWNLOADINGDATA = 5,
  BINDSTATUS_ENDDOWNLOADDATA = 6,
  BINDSTATUS_SENDINGREQUEST = 11,
  BINDSTATUS_MIMETYPEAVAILABLE = 13,
};

inline constexpr IID IID_IBinding = {0x79EAC9C0, 0xBAF9, 0x11CE,
                                     {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IBindStatusCallback = {0x79EAC9C1, 0xBAF9, 0x11CE,
                                                {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

class IBinding : public IUnknown {
 public:
  virtual HRESULT Abort() = 0;
  virtual HRESULT Suspend() = 0;
  virtual HRESULT Resume() = 0;
  virtual HRESULT SetPriority(long priority) = 0;
  virtual HRESULT GetPriority(long* priority) = 0;
  // `result` receives the transfer's result (S_OK until it has ended); the other outputs may be
  // null and are left as they are.
  virtual HRESULT GetBindResult(CLSID* protocol, DWORD* result, wchar_t** resultText,
                                DWORD* reserved) = 0;

 protected:
  ~IBinding() = default;
};

class IBindStatusCallback : public IUnknown {
 public:
  virtual HRESULT OnStartBinding(DWORD reserved, IBinding* binding) = 0;
  virtual HRESULT GetPriority(long* priority) = 0;
  virtual HRESULT OnLowResource(DWORD reserved) = 0;
  virtual HRESULT OnProgress(std::uint32_t progress, std::uint32_t progressMax,
                             std::uint32_t statusCode, const wchar_t* statusText) = 0;
  virtual HRESULT OnStopBinding(HRESULT result, const wchar_t* error) = 0;
  virtual HRESULT GetBindInfo(DWORD* flags, void* bindInfo) = 0;
  virtual HRESULT OnDataAvailable(DWORD flags, DWORD size, void* format, void* medium) = 0;
  virtual HRESULT OnObjectAvailable(const IID& iid, IUnknown* object) = 0;

 protected:
  ~IBindStatusCallback() = default;
};

// Fetches `url` into the file `fileName`, reporting to `callback` (may be null). Returns when
// the transfer has ended.
HRESULT URLDownloadToFileW(IUnknown* caller, const wchar_t* url, const wchar_t* fileName,
                           DWORD reserved, IBindStatusCallback* callback);

}  // namespace lumen::win
