#pragma once
// The one installer download of the process: its shared record, the status callback that fills
// it, the thread that runs the transfer and the stall watchdog's timer procedure.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "win/sys/com_base.h"
#include "win/sys/url_download.h"
#include "win/sys/win_thread.h"
#include "win/sys/win_timer.h"

namespace lumen::win {

class DownloadCallback;

// Shared without a lock: the download thread is the only writer of the progress fields, the
// result and `callback`; the handler thread is the only writer of everything else and resets
// the record only once the thread has ended. Fields that cross threads are atomics so that each
// read sees one whole value.
struct DownloadState {
  std::wstring url;
  std::wstring path;
  HANDLE threadHandle = nullptr;
  std::uint32_t threadId = 0;
  std::atomic<std::uint32_t> ulProgress{0};
  std::atomic<std::uint32_t> ulProgressMax{0};
  std::atomic<std::uint32_t> statusCode{0};
  std::atomic<HRESULT> hrFinalStatus{0};
  std::atomic<bool> cancelRequested{false};
  std::atomic<DownloadCallback*> callback{nullptr};
  HWND window = nullptr;
  std::uint32_t timeoutMs = 0;

  void Reset();
  void Cancel();
  // Why the ID a progress or cancel URL carries does not name this download ("missing ID",
  // "ID mismatch"), or null when it does.
  const wchar_t* IdProblem(const std::wstring& id) const;

  static DownloadState& Instance();
};

class DownloadCallback final : public IBindStatusCallback {
 public:
  DownloadCallback() = default;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnStartBinding(DWORD reserved, IBinding* binding) override;
  HRESULT GetPriority(long* priority) override;
  HRESULT OnLowResource(DWORD reserved) override;
  HRESULT OnProgress(std::uint32_t progress, std::uint32_t progressMax, std::uint32_t statusCode,
                     const wchar_t* statusText) override;
  HRESULT OnStopBinding(HRESULT result, const wchar_t* error) override;
  HRESULT GetBindInfo(DWORD* flags, void* bindInfo) override;
  HRESULT OnDataAvailable(DWORD flags, DWORD size, void* format, void* medium) override;
  HRESULT OnObjectAvailable(const IID& iid, IUnknown* object) override;

  // The binding with one reference for the caller, or null once the transfer has stopped.
  IBinding* TakeBinding();

 private:
  ~DownloadCallback() = default;

  std::atomic<ULONG> refs_{1};
  std::mutex bindingMutex_;       // the timer thread reads `binding_` while it may be released
  IBinding* binding_ = nullptr;
  std::uintptr_t timerId_ = 0;
  std::uint32_t lastArmTick_ = 0;
};

// For the program's normal stop: aborts a running download, which removes its partial file as
// any abort does, and waits at most `limitMs` for its thread to end. True when no download is
// left running. Call once the bridge thread has ended, so that no handler starts another.
bool StopDownloadForExit(std::uint32_t limitMs);

// The download thread's procedure: runs the transfer of DownloadState::Instance().
unsigned DownloadThread(void* argument);

// The stall watchdog: aborts the running transfer.
void TimerProc(HWND window, std::uint32_t message, std::uintptr_t id, std::uint32_t time);

// Formats a wide trace line and writes it to the debugger output.
void DebugOutput(const wchar_t* format, ...);

// A capture read as a signed decimal number: leading blanks, an optional sign, the digits up to
// the first other character; no digits read as 0.
std::int32_t CaptureNumber(const std::wstring& text);

}  // namespace lumen::win
