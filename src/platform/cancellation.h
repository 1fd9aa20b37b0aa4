#pragma once
// Explicit cancellation and the generation check for stale results.
//
// A task that may be called off is handed a CancellationToken; its owner keeps
// the CancellationSource. Results that carry a generation (attempt id,
// session id) are checked with `Generation::isCurrent` before they are applied;
// a stale result is logged by the caller and dropped.
//
// Thread safety: all members may be called from any thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rz::platform {

// What an operation throws when the task awaiting it was cancelled: a
// cancelled task ends with this, never with an error of the operation.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

class CancellationToken {
 public:
  CancellationToken() = default;  // a token that is never cancelled
  bool isCancelled() const;
  // Calls `callback` once when cancellation is requested (at once, on the
  // calling thread, if it already was). Returns an id for `removeCallback`.
  uint64_t onCancel(std::function<void()> callback) const;
  void removeCallback(uint64_t id) const;

  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationToken token() const;
  // Idempotent; runs the registered callbacks on the calling thread.
  void cancel() const;
  bool isCancelled() const;

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

// A task someone started: its cancellation, and who waits for its end. The
// task calls `markDone` however it ends; owners call `whenDone` to learn of it.
class TrackedTask {
 public:
  CancellationToken token() const { return source_.token(); }
  void cancel() const { source_.cancel(); }
  bool cancelled() const { return source_.isCancelled(); }

  void markDone() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard guard(lock_);
      done_ = true;
      waiting.swap(waiters_);
    }
    for (auto& waiter : waiting) waiter();
  }
  // Calls `waiter` once the task has ended (at once if it has), on the thread
  // that ends it.
  void whenDone(std::function<void()> waiter) {
    {
      std::lock_guard guard(lock_);
      if (!done_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter();
  }

 private:
  CancellationSource source_;
  std::mutex lock_;
  bool done_ = false;
  std::vector<std::function<void()>> waiters_;
};

// Held by a task's coroutine: marks the task ended however the coroutine
// ends, destroyed unresumed included.
struct TrackedTaskEnd {
  std::shared_ptr<TrackedTask> task;
  ~TrackedTaskEnd() {
    if (task) task->markDone();
  }
};

// A counter of attempts: `advance` starts a new one and returns its value;
// a result is applied only if its value is still current.
class Generation {
 public:
  uint64_t advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  uint64_t current() const { return value_.load(std::memory_order_acquire); }
  bool isCurrent(uint64_t generation) const { return generation == current(); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace rz::platform
