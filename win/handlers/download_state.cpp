#include "win/handlers/download_state.h"

#include <climits>
#include <cstdarg>
#include <cwchar>
#include <cwctype>

#include "common/text/utf.h"
#include "win/sys/debug_log.h"
#include "win/sys/debug_output.h"

namespace lumen::win {

namespace {
constexpr std::uintptr_t kStallTimerId = 1;
}

void DebugOutput(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  std::vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  OutputDebugStringW(buffer);
}

std::int32_t CaptureNumber(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    if (value > INT_MAX + 1LL) value = INT_MAX + 1LL;  // saturates, as the runtime does
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<std::int32_t>(value);
}

DownloadState& DownloadState::Instance() {
  // Never destroyed: a transfer may still be running while the process exits.
  static DownloadState* state = new DownloadState;
  return *state;
}

void DownloadState::Reset() {
  url.clear();
  path.clear();
  if (threadHandle) CloseHandle(threadHandle);
  threadHandle = nullptr;
  threadId = 0;
  ulProgress = 0;
  ulProgressMax = 0;
  statusCode = 0;
  hrFinalStatus = 0;
  cancelRequested = false;
  callback = nullptr;
  window = nullptr;
  timeoutMs = 0;
}

const wchar_t* DownloadState::IdProblem(const std::wstring& id) const {
  if (id.empty()) return L"missing ID";
  if (static_cast<std::uint32_t>(CaptureNumber(id)) != threadId) return L"ID mismatch";
  return nullptr;
}

void DownloadState::Cancel() {
  DebugOutput(L"%d - In Cancel() - download canceled()\n", static_cast<int>(GetTickCount()));
  cancelRequested = true;
}

HRESULT DownloadCallback::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IBindStatusCallback)) {
    *object = static_cast<IBindStatusCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG DownloadCallback::AddRef() { return ++refs_; }

ULONG DownloadCallback::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT DownloadCallback::OnStartBinding(DWORD, IBinding* binding) {
  std::lock_guard lock(bindingMutex_);
  if (binding) binding->AddRef();
  if (binding_) binding_->Release();
  binding_ = binding;
  timerId_ = 0;
  lastArmTick_ = 0;
  return S_OK;
}

HRESULT DownloadCallback::GetPriority(long*) { return E_NOTIMPL; }
HRESULT DownloadCallback::OnLowResource(DWORD) { return E_NOTIMPL; }
HRESULT DownloadCallback::GetBindInfo(DWORD*, void*) { return E_NOTIMPL; }
HRESULT DownloadCallback::OnDataAvailable(DWORD, DWORD, void*, void*) { return E_NOTIMPL; }
HRESULT DownloadCallback::OnObjectAvailable(const IID&, IUnknown*) { return E_NOTIMPL; }

HRESULT DownloadCallback::OnProgress(std::uint32_t progress, std::uint32_t progressMax,
                                     std::uint32_t statusCode, const wchar_t* statusText) {
  DownloadState& state = DownloadState::Instance();
  state.ulProgress = progress;
  state.ulProgressMax = progressMax;
  state.statusCode = statusCode;

  if (state.cancelRequested) {
    DebugOutput(L"%d - In OnProgress() - download canceled, status code = %d\n",
                static_cast<int>(GetTickCount()), static_cast<int>(statusCode));
    return E_ABORT;
  }
  LogMessage("%d - In OnProgress() - succeeded, progress = %d, status code = %d reason = %s\n",
             static_cast<int>(GetTickCount()), static_cast<int>(progress),
             static_cast<int>(statusCode),
             text::WideToAnsi(statusText ? statusText : L"").c_str());

  // Re-arming restarts the timer's period, so at most once per sixth of the timeout.
  std::uint32_t now = GetTickCount();
  if (now - lastArmTick_ > state.timeoutMs / 6) {
    timerId_ = SetTimer(state.window, kStallTimerId, state.timeoutMs, TimerProc);
    lastArmTick_ = GetTickCount();
    LogMessage("%d - In OnProgress() - timer = 0x%x, hwnd = 0x%x\n",
               static_cast<int>(GetTickCount()), static_cast<unsigned>(timerId_),
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(state.window)));
  }
  return S_OK;
}

HRESULT DownloadCallback::OnStopBinding(HRESULT, const wchar_t*) {
  DownloadState& state = DownloadState::Instance();
  // The timer goes first: once KillTimer returns, TimerProc is not running and will not run,
  // so it never reaches a binding that is being released.
  KillTimer(state.window, timerId_);
  std::lock_guard lock(bindingMutex_);
  if (binding_) {
    DWORD result = 0;
    binding_->GetBindResult(nullptr, &result, nullptr, nullptr);
    state.hrFinalStatus = static_cast<HRESULT>(result);
    LogMessage("%d - In OnStopBinding() - hrFinalStatus = 0x%x\n",
               static_cast<int>(GetTickCount()), static_cast<unsigned>(result));
    binding_->Release();
    binding_ = nullptr;
  }
  return S_OK;
}

IBinding* DownloadCallback::TakeBinding() {
  std::lock_guard lock(bindingMutex_);
  if (binding_) binding_->AddRef();
  return binding_;
}

void TimerProc(HWND, std::uint32_t message, std::uintptr_t id, std::uint32_t time) {
  DownloadCallback* callback = DownloadState::Instance().callback.load();
  if (!callback) return;
  IBinding* binding = callback->TakeBinding();
  if (!binding) return;
  binding->Abort();
  LogMessage("%d - In TimerProc() aborting request - uMsg = 0x%x, idEvent = 0x%x, dwTime = %d, \n",
             static_cast<int>(GetTickCount()), message, static_cast<unsigned>(id),
             static_cast<int>(time));
  binding->Release();
}

bool StopDownloadForExit(std::uint32_t limitMs) {
  DownloadState& state = DownloadState::Instance();
  if (!state.threadHandle) return true;
  // Before the transfer has a binding, the next progress report sees the request; once it has
  // one, Abort is seen within a second whatever the network does.
  state.cancelRequested = true;
  if (DownloadCallback* callback = state.callback.load()) {
    if (IBinding* binding = callback->TakeBinding()) {
      binding->Abort();
      binding->Release();
    }
  }
  const bool ended = WaitForSingleObject(state.threadHandle, limitMs) == WAIT_OBJECT_0;
  LogMessage("%d - In StopDownloadForExit() - download %s", static_cast<int>(GetTickCount()),
             ended ? "stopped" : "still running");
  return ended;
}

unsigned DownloadThread(void*) {
  DownloadState& state = DownloadState::Instance();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto* callback = new DownloadCallback;
  state.callback = callback;
  HRESULT hr = URLDownloadToFileW(nullptr, state.url.c_str(), state.path.c_str(), 0, callback);
  state.hrFinalStatus = hr;
  state.callback = nullptr;  // the watchdog is dead by now; nothing may reach the object
  callback->Release();
  LogMessage("%d - In DownloadThread() - hrFinalStatus = 0x%x\n",
             static_cast<int>(GetTickCount()), static_cast<unsigned>(hr));
  CoUninitialize();
  LogMessage("%d - In DownloadThread() - _endthreadex \n", static_cast<int>(GetTickCount()));
  return 0;
}

}  // namespace lumen::win
