#pragma once
// A result that arrives once, for several waiters: the alternate provider's
// connection of a session and its handshake, awaited by the recording start
// on the main thread and by the detached sender and receiver.
//
// Thread safety: every member may be called from any thread. Waiters run on
// the thread that settles the outcome (or at once on the waiting thread when
// it is already settled), outside the lock, each exactly once.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cancellation.h"

namespace rz {

template <typename T>
class DictationPendingValue {
 public:
  using Waiter = std::function<void(const T* value, std::exception_ptr error)>;

  // The first of `resolve`, `fail` and `cancel` wins; later ones do nothing.
  void resolve(T value) { settle(std::move(value), nullptr); }
  void fail(std::exception_ptr error) { settle(std::nullopt, error); }
  // Fails with platform::CancellationError.
  void cancel() { fail(std::make_exception_ptr(platform::CancellationError())); }

  void whenDone(Waiter waiter) {
    {
      std::unique_lock guard(lock_);
      if (!settled_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter(value_ ? &*value_ : nullptr, error_);
  }
  bool isSettled() const {
    std::lock_guard guard(lock_);
    return settled_;
  }

 private:
  void settle(std::optional<T> value, std::exception_ptr error) {
    std::vector<Waiter> waiting;
    {
      std::lock_guard guard(lock_);
      if (settled_) return;
      settled_ = true;
      value_ = std::move(value);
      error_ = error;
      waiting.swap(waiters_);
    }
    for (auto& waiter : waiting) waiter(value_ ? &*value_ : nullptr, error_);
  }

  mutable std::mutex lock_;
  bool settled_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::vector<Waiter> waiters_;
};

// An outcome without a value: success, or an error.
struct DictationOutcomeDone {};
class DictationPendingOutcome : public DictationPendingValue<DictationOutcomeDone> {
 public:
  void succeed() { resolve(DictationOutcomeDone{}); }
};

}  // namespace rz
