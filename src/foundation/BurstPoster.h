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
// A job that throws ends its task's burst: the jobs after it go back to the
// head of the line with a task of their own, then the error goes on.
// A burst on its way keeps what it needs alive, so the poster may go before
// the queue runs it; its jobs must hold what they use.
//
// A job that can wait a little may be posted lazily: when no task is on its
// way, the one it posts waits for the queue's next wake for something else
// (within the bound given; see TaskRunner::postLazily). A job posted the
// usual way behind it, or `hurry`, wakes the queue for the line as usual.
//
// Threading: `post`, `postLazily`, `hurry` and `hold` from any thread; `runHeld` and the jobs on
// the queue.

#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz {

class BurstPoster {
 public:
  explicit BurstPoster(platform::TaskRunner& queue) : line_(std::make_shared<Line>(queue)) {}
  BurstPoster(const BurstPoster&) = delete;
  BurstPoster& operator=(const BurstPoster&) = delete;

  // The task is posted once the line's lock is let go: posting wakes the
  // queue's thread, which would otherwise find the lock still held as it
  // takes the jobs, and sleep on it once more.
  void post(std::function<void()> job) {
    bool posts = false;
    {
      std::lock_guard guard(line_->lock);
      line_->waiting.push_back(std::move(job));
      if (!line_->scheduled) {
        line_->scheduled = true;
        line_->waitsForWake = false;
        posts = true;
      } else {
        posts = line_->hurryLocked();
      }
    }
    if (posts) line_->queue.post([self = line_] { Line::runWaiting(self); });
  }

  void postLazily(std::function<void()> job, platform::Duration within) {
    std::lock_guard guard(line_->lock);
    line_->waiting.push_back(std::move(job));
    if (!line_->scheduled) line_->schedule(&within);
  }

  // The task on its way, if it waits for the queue's next wake, goes now.
  void hurry() {
    {
      std::lock_guard guard(line_->lock);
      if (!line_->hurryLocked()) return;
    }
    line_->queue.post([self = line_] { Line::runWaiting(self); });
  }

  void hold(std::function<void()> job) {
    std::lock_guard guard(line_->lock);
    line_->waiting.push_back(std::move(job));
  }

  // On the queue: runs every job waiting now, in order. Inside a job that
  // this poster runs it runs them only once the burst is done, with a task
  // of their own: running them here would put them before the rest of
  // their burst.
  void runHeld() {
    if (line_->running) {
      line_->heldAsked = true;
    } else {
      Line::runWaiting(line_);
    }
  }

 private:
  struct Line : std::enable_shared_from_this<Line> {
    explicit Line(platform::TaskRunner& queue) : queue(queue) {}

    // Under lock. `lazily`: the bound the task may wait for the queue's
    // next wake; none: it wakes the queue.
    void schedule(const platform::Duration* lazily) {
      scheduled = true;
      auto task = [self = shared_from_this()] { runWaiting(self); };
      if (lazily) {
        waitsForWake = queue.postLazily(std::move(task), *lazily);
      } else {
        waitsForWake = false;
        queue.post(std::move(task));
      }
    }

    // Under lock: whether a second task for the same line is to be posted
    // (by the caller, once the lock is let go). Whichever runs first takes
    // the jobs, the other finds none (or later ones, still in order).
    bool hurryLocked() {
      if (!scheduled || !waitsForWake) return false;
      waitsForWake = false;
      return true;
    }

    // One burst per task, so a reader waiting on the queue gets its turn
    // between bursts. What was held meanwhile keeps waiting for whatever it
    // was held for, unless a job of the burst asked for the held ones.
    static void runWaiting(const std::shared_ptr<Line>& line) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard guard(line->lock);
        jobs.swap(line->waiting);
        line->scheduled = false;
        line->waitsForWake = false;
      }
      line->running = true;
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        try {
          jobs[i]();
        } catch (...) {
          line->running = false;
          line->heldAsked = false;
          std::lock_guard guard(line->lock);
          line->waiting.insert(line->waiting.begin(), std::make_move_iterator(jobs.begin() + std::ptrdiff_t(i) + 1),
                               std::make_move_iterator(jobs.end()));
          if (!line->waiting.empty() && !line->scheduled) line->schedule(nullptr);
          throw;
        }
      }
      line->running = false;
      const bool asked = std::exchange(line->heldAsked, false);
      std::lock_guard guard(line->lock);
      if (asked && !line->waiting.empty() && !line->scheduled) line->schedule(nullptr);
    }

    platform::TaskRunner& queue;
    std::mutex lock;
    std::vector<std::function<void()>> waiting;  // guarded by lock
    bool scheduled = false;                      // a task is on its way; guarded by lock
    bool waitsForWake = false;                   // ...and waits for the queue's next wake; guarded by lock
    bool running = false;                        // queue only
    bool heldAsked = false;                      // queue only
  };

  std::shared_ptr<Line> line_;
};

}  // namespace rz
