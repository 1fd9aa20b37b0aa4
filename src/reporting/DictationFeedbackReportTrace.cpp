/*
 * Swaps a report's trace for the final snapshot of the trace it was reported on, then passes the
 * report to the completion.
 */
#include "reporting/DictationFeedbackReportTrace.h"

#include "reporting/DictationFeedback.h"

namespace rz {

void DictationFeedbackReportTrace::complete(DictationFeedbackReport report,
                                            std::shared_ptr<DictationFeedbackTrace> reportedTrace,
                                            platform::CancellationToken token,
                                            std::function<void(DictationFeedbackReport)> completion) {
  if (!reportedTrace) return completion(std::move(report));
  // The raw pointer is taken first because the lambda's capture moves `reportedTrace` away within
  // the same call.
  auto* trace = reportedTrace.get();
  // The wait holds the trace until it answers.
  trace->finalSnapshot(kFinalSnapshotWaitMilliseconds, std::move(token),
                       [report = std::move(report), reportedTrace = std::move(reportedTrace),
                        completion = std::move(completion)](DictationFeedbackTrace::Snapshot snapshot) mutable {
                         report.trace = std::move(snapshot);
                         completion(std::move(report));
                       });
}

}  // namespace rz
