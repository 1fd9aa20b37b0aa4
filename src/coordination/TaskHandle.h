#pragma once
// The handle of a running asynchronous task that its owner may call off. The
// coordinator keeps one per task it starts (an absent handle: no such task
// runs) and cancels it when the work is no longer wanted; the task checks its
// token and ends quietly.
//
// Threads: the handle belongs to its owner's thread (the main thread for the
// coordinator); the token it hands out may be read from any thread.

#include <memory>
#include <optional>

#include "platform/cancellation.h"

namespace rz {

class TaskHandle {
 public:
  TaskHandle() : source_(std::make_shared<platform::CancellationSource>()) {}

  platform::CancellationToken token() const { return source_->token(); }
  void cancel() const { source_->cancel(); }
  bool isCancelled() const { return source_->isCancelled(); }
  bool operator==(const TaskHandle& other) const { return source_ == other.source_; }

 private:
  std::shared_ptr<platform::CancellationSource> source_;
};

// Calls off the task, if any, and keeps the cancelled handle until its owner
// replaces it.
inline void cancelTask(const std::optional<TaskHandle>& task) {
  if (task) task->cancel();
}

// Calls off the task, if any, and forgets it.
inline void cancelAndClearTask(std::optional<TaskHandle>& task) {
  cancelTask(task);
  task.reset();
}

}  // namespace rz
