/*
 * Gives a download binding its reference count, abort flag and final result, and maps HTTP error
 * statuses to download results. Abort marks the transfer and calls the OnAbort hook. Finish stores
 * the result that GetBindResult later reports.
 */
#include "win/sys/download_binding.h"

namespace lumen::win {

HRESULT DownloadBinding::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBinding)) {
    *object = static_cast<IBinding*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG DownloadBinding::Release() {
  // When the count reaches zero the object deletes itself; only the local count is used after
  // that.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT DownloadBinding::Abort() {
  // Once Finish has run, Abort returns S_FALSE, and neither the abort flag nor OnAbort is touched.
  if (ended_.load()) return S_FALSE;
  aborted_.store(true);
  OnAbort();
  return S_OK;
}

HRESULT DownloadBinding::GetPriority(long* priority) {
  if (!priority) return E_POINTER;
  *priority = 0;
  return S_OK;
}

HRESULT DownloadBinding::GetBindResult(CLSID*, DWORD* result, wchar_t**, DWORD*) {
  if (!result) return E_INVALIDARG;
  *result = static_cast<DWORD>(result_.load());
  return S_OK;
}

void DownloadBinding::Finish(HRESULT result) {
  // The result is stored before the ended flag, so code that sees the transfer ended also sees its
  // result.
  result_.store(result);
  ended_.store(true);
}

HRESULT DownloadResultOfHttpStatus(long status) {
  switch (status) {
    case 404:
    case 410: return INET_E_OBJECT_NOT_FOUND;
    case 401:
    case 407: return INET_E_AUTHENTICATION_REQUIRED;
    case 403: return E_ACCESSDENIED;
    // Any other status, for example 500, gives INET_E_DOWNLOAD_FAILURE.
    default: return INET_E_DOWNLOAD_FAILURE;
  }
}

}  // namespace lumen::win
