#pragma once
// One thread that runs a flavour's handlers one at a time, in the order they were handed over,
// for a transport that must not wait for them. A handler that waits for something outside the
// process waits in slices (common/os/wait_pump.h), and the queued handlers run meanwhile, so one
// held lock or one long-running program holds no other route. Stopping is bounded: queued jobs
// are dropped, a job that waits is told to give up, and a job stuck elsewhere is left behind.
#include <chrono>
#include <functional>
#include <memory>

namespace lumen::net {

class HandlerThread {
 public:
  HandlerThread();
  ~HandlerThread();  // Shutdown with a short bound; a stuck job is left running, detached
  HandlerThread(const HandlerThread&) = delete;
  HandlerThread& operator=(const HandlerThread&) = delete;

  // Queues `run`. If the thread stops before it runs, `drop` runs instead: on the thread that
  // stops it, or here at once when it has already stopped. Neither may throw.
  void Post(std::function<void()> run, std::function<void()> drop);

  // Stops taking jobs, drops the queued ones and waits up to `bound` for the running one.
  // False when it is still running after that.
  bool Shutdown(std::chrono::milliseconds bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace lumen::net
