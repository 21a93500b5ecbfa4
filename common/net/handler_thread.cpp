#include "common/net/handler_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/os/wait_pump.h"

namespace lumen::net {

namespace {

struct Job {
  std::function<void()> run;
  std::function<void()> drop;
};

// A job that waits runs queued jobs inside its wait; those may wait in turn. Past this depth a
// wait only sleeps, so a pile of waiting jobs cannot grow the stack without end.
constexpr int kMaxPumpDepth = 8;

}  // namespace

struct HandlerThread::State : os::WaitPump {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool finished = false;  // the thread has left its loop
  std::condition_variable finishedWake;
  int depth = 0;          // jobs running on the thread right now (nested ones included)

  // Takes the next job, waiting up to `slice` for one; false when there is none (or stopping).
  bool Take(Job& job, std::chrono::milliseconds slice, bool forever) {
    std::unique_lock lock(mutex);
    auto ready = [this] { return stopping || !jobs.empty(); };
    if (forever) {
      wake.wait(lock, ready);
    } else {
      wake.wait_for(lock, slice, ready);
    }
    if (stopping || jobs.empty()) return false;
    job = std::move(jobs.front());
    jobs.pop_front();
    return true;
  }

  void Run(Job& job) {
    ++depth;
    job.run();
    --depth;
  }

  bool RunFor(std::chrono::milliseconds slice) override {
    const auto until = std::chrono::steady_clock::now() + slice;
    if (depth >= kMaxPumpDepth) {
      std::unique_lock lock(mutex);
      wake.wait_until(lock, until, [this] { return stopping; });
      return !stopping;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      Job job;
      if (!Take(job, std::max(left, std::chrono::milliseconds(0)), false)) break;
      Run(job);
      if (std::chrono::steady_clock::now() >= until) break;
    }
    std::lock_guard lock(mutex);
    return !stopping;
  }

  void Loop() {
    os::SetThreadWaitPump(this);
    Job job;
    while (Take(job, {}, true)) {
      Run(job);
      // Not kept until the next job arrives: what it holds (a request's body) goes now.
      job = Job{};
    }
    os::SetThreadWaitPump(nullptr);
    std::lock_guard lock(mutex);
    finished = true;
    finishedWake.notify_all();
  }
};

HandlerThread::HandlerThread() : state_(std::make_shared<State>()) {
  // The thread shares the state, so it may outlive this object when a job will not finish.
  std::thread([state = state_] { state->Loop(); }).detach();
}

HandlerThread::~HandlerThread() { Shutdown(std::chrono::milliseconds(1500)); }

void HandlerThread::Post(std::function<void()> run, std::function<void()> drop) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->jobs.push_back(Job{std::move(run), std::move(drop)});
      state_->wake.notify_all();
      return;
    }
  }
  drop();
}

bool HandlerThread::Shutdown(std::chrono::milliseconds bound) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->wake.notify_all();
  }
  for (Job& job : dropped) job.drop();
  std::unique_lock lock(state_->mutex);
  return state_->finishedWake.wait_for(lock, bound, [this] { return state_->finished; });
}

}  // namespace lumen::net
