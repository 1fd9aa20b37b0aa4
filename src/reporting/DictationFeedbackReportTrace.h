#pragma once
// The trace a category report is kept with. A report prepared while its
// dictation still runs carries the trace as it stood then; when the report
// is delivered it takes the dictation's trace again once the final
// transcript has arrived, waiting at most ten seconds for it, so a report
// made mid-sentence keeps how the dictation ended.
//
// Threading: main thread; the completion runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/cancellation.h"

namespace rz {

class DictationFeedbackTrace;
struct DictationFeedbackReport;

class DictationFeedbackReportTrace {
 public:
  static constexpr int64_t kFinalSnapshotWaitMilliseconds = 10'000;

  // `report` with its trace replaced by the final snapshot of
  // `reportedTrace`; without a reported trace the report keeps the snapshot
  // it was prepared with and answers at once. A cancelled `token` ends the
  // wait with the trace as it stands. `reportedTrace` must outlive the wait.
  static void complete(DictationFeedbackReport report, std::shared_ptr<DictationFeedbackTrace> reportedTrace,
                       platform::CancellationToken token,
                       std::function<void(DictationFeedbackReport)> completion);
};

}  // namespace rz
