#pragma once
// Background work: one shared pool of threads for detached tasks, and named
// serial queues (strands over the pool) for the system's named dispatch queues.
//
// Thread safety: all members may be called from any thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace rz::platform {

// When more work waits than the pool has free threads, a thread that frees
// up takes the waiting work of the highest quality of service first (a
// queue's turn counts at its queue's), and work of one quality in the order
// it was handed over. Lower work is passed over only a few times in a row,
// so it is delayed, never starved.
enum class QualityOfService { background, utility, standard, userInitiated };

// The process-wide pool that runs detached tasks and serial queues.
class BackgroundPool {
 public:
  static BackgroundPool& shared();
  // Runs a detached task on some pool thread.
  static void detach(std::function<void()> task,
                     QualityOfService qos = QualityOfService::utility);
};

// Runs its tasks one at a time, in the order they were posted, on the pool.
// A task that blocks holds one pool thread, not the whole pool.
class SerialQueue final : public TaskRunner {
 public:
  explicit SerialQueue(std::string label, QualityOfService qos = QualityOfService::standard);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  void post(std::function<void()> task) override;
  bool runsTasksOnCurrentThread() const override;
  // Runs `task` on the queue and waits for it and every task posted before
  // it. Must not be called from the queue itself. Called on a pool thread
  // while the queue has nothing queued or running, the task runs on that
  // thread (as the queue's task, inside whatever task called).
  void sync(const std::function<void()>& task);
  // Waits until every task posted before the call has run.
  void drain();

  struct Impl;
  // The strand inside, for the platform layer's own sources (coro.cpp).
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rz::platform
