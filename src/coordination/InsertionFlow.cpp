/*
 * Holds the task of a running paste and tells the owner about each store.
 */
#include "coordination/InsertionFlow.h"

#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "recordinglog/LocalRecordingLog.h"

namespace rz {

InsertionFlow::InsertionFlow(std::shared_ptr<OpaqueIBeamPasteboardLease> pasteboardLease,
                             std::function<void()> pasteInsertionTaskChanged)
    : pasteboardLease_(std::move(pasteboardLease)),
      pasteInsertionTaskChanged_(std::move(pasteInsertionTaskChanged)) {}

InsertionFlow::~InsertionFlow() = default;

// The store comes before the report, so a callback that reads the task back sees the new one; an
// empty callback is skipped.
void InsertionFlow::setPasteInsertionTask(std::optional<TaskHandle> task) {
  pasteInsertionTask_ = std::move(task);
  if (pasteInsertionTaskChanged_) pasteInsertionTaskChanged_();
}

}  // namespace rz
