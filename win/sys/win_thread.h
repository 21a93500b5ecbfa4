#pragma once
// Threads as the runtime library's thread start gives them: a handle to wait on and close, and
// a numeric id.
#include <cstdint>

namespace lumen::win {

struct ThreadObject;
using HANDLE = ThreadObject*;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// Starts `proc(argument)` on a new thread at once. `threadId` (may be null) receives the
// thread's id (the kernel's thread id, unique among live threads; on Windows the system's, from
// _beginthreadex). Null when no thread could be started.
HANDLE BeginThreadEx(unsigned (*proc)(void*), void* argument, std::uint32_t* threadId);

// WAIT_OBJECT_0 once the thread's procedure has returned, WAIT_TIMEOUT if it has not within
// `timeoutMs` (INFINITE waits for ever), WAIT_FAILED for a null handle.
std::uint32_t WaitForSingleObject(HANDLE thread, std::uint32_t timeoutMs);

// Releases the handle; a thread that still runs carries on to its end on its own.
bool CloseHandle(HANDLE thread);

}  // namespace lumen::win
