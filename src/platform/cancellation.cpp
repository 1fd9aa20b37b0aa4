/*
 * A source and the tokens it hands out share one State, which holds the flag and the pending
 * callbacks under a mutex. Cancelling sets the flag and takes the callbacks in one locked step, so
 * a callback registered at the same moment is either in the taken map or sees the flag and runs at
 * once. Callbacks run after the lock is released, so they may use the same token themselves.
 */
#include "platform/cancellation.h"
#include "platform/cancellation_error.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/caught_error.h"

namespace rz::platform {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // in registration order
};

bool CancellationToken::isCancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

uint64_t CancellationToken::onCancel(std::function<void()> callback) const {
  if (!state_ || !callback) return 0;  // never cancelled: nothing to call
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      // Ids start at 1, which leaves 0 to mean that nothing stayed registered.
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

// A callback already being run by `cancel` on another thread may still be
// running when this returns; callbacks hold what they touch.
void CancellationToken::removeCallback(uint64_t id) const {
  if (!state_ || id == 0) return;
  // Declared outside the locked block so the callback, and whatever it captured, is destroyed
  // after the mutex is free; a captured object's destructor may use this token.
  std::function<void()> removed;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->callbacks.find(id);
    if (it == state_->callbacks.end()) return;
    removed = std::move(it->second);
    state_->callbacks.erase(it);
  }
}

CancellationSource::CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

CancellationToken CancellationSource::token() const { return CancellationToken(state_); }

void CancellationSource::cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool isCancellationError(const std::exception_ptr& error) { return CaughtError(error).isCancellation(); }

}  // namespace rz::platform
