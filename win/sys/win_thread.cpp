/*
 * Gives std::thread a handle to wait on and to close. BeginThreadEx starts a thread that first
 * stores its kernel id and a started flag in a Status and then, after the procedure returns, sets
 * ended; each change is announced on the condition variable. WaitForSingleObject waits for ended
 * and then joins, while CloseHandle joins an ended thread or detaches a running one before
 * deleting the handle. Status is held by shared_ptr, so a detached thread can still write to it
 * after the handle is gone.
 */
#include "win/sys/win_thread.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace lumen::win {

struct ThreadObject {
  std::thread thread;
  // Shared with the thread, which may outlive the handle.
  struct Status {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, ended = false;
    std::uint32_t id = 0;
  };
  std::shared_ptr<Status> status = std::make_shared<Status>();
};

HANDLE BeginThreadEx(unsigned (*proc)(void*), void* argument, std::uint32_t* threadId) {
  if (!proc) return nullptr;
  auto handle = std::make_unique<ThreadObject>();
  auto status = handle->status;
  // std::thread throws std::system_error when no thread can be started; the unique_ptr then frees
  // the handle and null is returned.
  try {
    handle->thread = std::thread([proc, argument, status] {
      {
        std::lock_guard lock(status->mutex);
        status->id = static_cast<std::uint32_t>(::gettid());
        status->started = true;
      }
      status->changed.notify_all();
      proc(argument);
      {
        std::lock_guard lock(status->mutex);
        status->ended = true;
      }
      status->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // Waiting for started means *threadId gets the new thread's id rather than 0.
  std::unique_lock lock(status->mutex);
  status->changed.wait(lock, [&] { return status->started; });
  if (threadId) *threadId = status->id;
  // The caller owns the handle from here on, and CloseHandle deletes it.
  return handle.release();
}

std::uint32_t WaitForSingleObject(HANDLE thread, std::uint32_t timeoutMs) {
  if (!thread) return WAIT_FAILED;
  auto& status = *thread->status;
  std::unique_lock lock(status.mutex);
  if (timeoutMs == INFINITE) {
    status.changed.wait(lock, [&] { return status.ended; });
  } else if (!status.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return status.ended; })) {
    return WAIT_TIMEOUT;
  }
  lock.unlock();
  // The procedure has returned; the thread only has its last instructions left.
  if (thread->thread.joinable()) thread->thread.join();
  return WAIT_OBJECT_0;
}

bool CloseHandle(HANDLE thread) {
  if (!thread) return false;
  if (thread->thread.joinable()) {
    bool ended;
    {
      std::lock_guard lock(thread->status->mutex);
      ended = thread->status->ended;
    }
    if (ended) {
      thread->thread.join();
    } else {
      // The detached thread keeps its own reference to Status, so setting ended after the delete
      // below stays valid.
      thread->thread.detach();
    }
  }
  delete thread;
  return true;
}

}  // namespace lumen::win
