#pragma once
// What both platforms' URL downloads hand their caller: the binding of one transfer, and how an
// HTTP error status becomes the download's result. Internal to win/sys.
#include <atomic>

#include "win/sys/url_download.h"

namespace lumen::win {

// Reference-counted; Abort may come from any thread. The result the caller reads at the end is
// the download's own (Finish), not whatever the transport thought of it.
class DownloadBinding : public IBinding {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT Abort() override;
  HRESULT Suspend() override { return E_NOTIMPL; }
  HRESULT Resume() override { return E_NOTIMPL; }
  HRESULT SetPriority(long) override { return S_OK; }
  HRESULT GetPriority(long* priority) override;
  HRESULT GetBindResult(CLSID* protocol, DWORD* result, wchar_t** resultText,
                        DWORD* reserved) override;

  bool aborted() const { return aborted_.load(); }
  void Finish(HRESULT result);

 protected:
  virtual ~DownloadBinding() = default;
  // Runs on the aborting thread once the transfer is marked aborted, for a transport that must
  // be told at once.
  virtual void OnAbort() {}

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> aborted_{false}, ended_{false};
  std::atomic<HRESULT> result_{S_OK};
};

// An HTTP error status (400 and up) as the download's result.
HRESULT DownloadResultOfHttpStatus(long status);

}  // namespace lumen::win
