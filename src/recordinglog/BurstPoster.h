#pragma once
// Hands jobs to a serial queue in bursts: the first job handed over while
// none waits posts one task, and that task runs every job handed over
// before it starts, in the order they came. A producer that writes its
// events one at a time, often several in one turn of its thread, thus wakes
// the queue once per burst instead of once per event. Jobs keep their order
// among themselves, and a job handed over before a task posted straight to
// the queue still runs before that task, so a reader that waits on the
// queue sees every job handed over before it asked. Nothing is dropped: the
// waiting jobs are bounded by whatever admitted them, as the queue's tasks
// were.
//
// Threading: `post` from any thread; the jobs run on the queue, which must
// run every task posted before the poster goes.

#include <functional>
#include <mutex>
#include <vector>

#include "platform/serial_queue.h"

namespace rz {

class BurstPoster {
 public:
  explicit BurstPoster(platform::SerialQueue& queue) : queue_(queue) {}
  BurstPoster(const BurstPoster&) = delete;
  BurstPoster& operator=(const BurstPoster&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(job));
    if (waiting_.size() == 1) queue_.post([this] { runWaiting(); });
  }

 private:
  void runWaiting() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard guard(lock_);
      jobs.swap(waiting_);
    }
    for (auto& job : jobs) job();
  }

  platform::SerialQueue& queue_;
  std::mutex lock_;
  std::vector<std::function<void()>> waiting_;  // guarded by lock_
};

}  // namespace rz
