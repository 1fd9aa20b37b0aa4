#pragma once
// A task of a dictation session that its owner may call off, held by
// identity: the owner's slot holds it while it is the current task of its
// kind, and calling it off reaches every copy the task's steps hold. The
// steps check it before they act; a sender or receiver loop does so on pool
// threads while the main thread calls it off, so the flag is the platform's
// thread-safe cancellation, never a plain Boolean.
//
// Threading: calling off and checking, any thread; a slot belongs to the
// thread of its owner.

#include <memory>

#include "platform/cancellation.h"

namespace rz {

using DictationTask = std::shared_ptr<const platform::CancellationSource>;

inline DictationTask makeDictationTask() { return std::make_shared<const platform::CancellationSource>(); }

// Whether the task was called off; no task never is.
inline bool dictationTaskCancelled(const DictationTask& task) { return task && task->isCancelled(); }

// Calls the slot's task off (when it holds one) and empties the slot.
inline void cancelDictationTask(DictationTask& slot) {
  if (slot) slot->cancel();
  slot.reset();
}

// Calls off what the slot held and holds a new task, which it returns.
inline DictationTask restartDictationTask(DictationTask& slot) {
  cancelDictationTask(slot);
  return slot = makeDictationTask();
}

}  // namespace rz
