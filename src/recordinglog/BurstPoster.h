#pragma once
// Hands jobs to a serial queue in bursts: the first job handed over while
// no task is on its way posts one task, and that task runs every job handed
// over before it starts, in the order they came. A producer that writes
// its events one at a time, often several in one turn of its thread, thus
// wakes the queue once per burst instead of once per event.
//
// A job may also be held: it joins the line without posting a task, and
// runs with the next task posted or when the queue runs the held jobs
// itself (`runHeld`, from a task of its own, such as a commit its timer
// started). The producer holds a job only when something already on the
// queue is bound to run the line in time; holding never reorders.
//
// Jobs keep their order among themselves. A job posted before a task
// posted straight to the queue still runs before that task; a held one
// runs before it when that task calls `runHeld` first, so a reader that
// waits on the queue and runs the held jobs sees every job handed over
// before it asked. Nothing is dropped: the waiting jobs are bounded by
// whatever admitted them, as the queue's tasks were.
//
// Threading: `post` and `hold` from any thread; `runHeld` and the jobs on
// the queue, which must run every task posted before the poster goes.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz {

class BurstPoster {
 public:
  explicit BurstPoster(platform::TaskRunner& queue) : queue_(queue) {}
  BurstPoster(const BurstPoster&) = delete;
  BurstPoster& operator=(const BurstPoster&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(job));
    if (scheduled_) return;
    scheduled_ = true;
    queue_.post([this] { runWaiting(); });
  }

  void hold(std::function<void()> job) {
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(job));
  }

  // On the queue: runs every job waiting now, in order. Inside a job that
  // this poster runs it runs them only once the burst is done, with a task
  // of their own: running them here would put them before the rest of
  // their burst.
  void runHeld() {
    if (running_) {
      heldAsked_ = true;
    } else {
      runWaiting();
    }
  }

 private:
  // One burst per task, so a reader waiting on the queue gets its turn
  // between bursts. What was held meanwhile keeps waiting for whatever it
  // was held for, unless a job of the burst asked for the held ones.
  void runWaiting() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard guard(lock_);
      jobs.swap(waiting_);
      scheduled_ = false;
    }
    running_ = true;
    for (auto& job : jobs) job();
    running_ = false;
    const bool asked = std::exchange(heldAsked_, false);
    std::lock_guard guard(lock_);
    if (!asked || waiting_.empty() || scheduled_) return;
    scheduled_ = true;
    queue_.post([this] { runWaiting(); });
  }

  platform::TaskRunner& queue_;
  std::mutex lock_;
  std::vector<std::function<void()>> waiting_;  // guarded by lock_
  bool scheduled_ = false;                      // a task is on its way; guarded by lock_
  bool running_ = false;                        // queue only
  bool heldAsked_ = false;                      // queue only
};

}  // namespace rz
