/*
 * Turns diagnostic records into history events and appends their local form to a log. Both paths
 * draw from one counter, so their events form a single sequence. They differ in ownership:
 * record() leaves its input intact and returns the event, recordTaken() consumes both.
 */
#include "eventhistory/HistoryEventRecorder.h"

#include "foundation/PersistentDiagnosticLog.h"

namespace rz {

HistoryEventRecorder::HistoryEventRecorder(std::string appSessionID, std::string writerID,
                                           const platform::Clock& clock)
    : appSessionID_(std::move(appSessionID)), writerID_(std::move(writerID)), clock_(clock) {}

UnifiedHistoryEvent HistoryEventRecorder::record(const DiagnosticEvent& record, PersistentDiagnosticLog& local,
                                                 std::vector<UnifiedHistoryPolicy::Omission>* omissions) {
  UnifiedHistoryEvent event =
      UnifiedHistoryPolicy::event(record, appSessionID_, nextSequence(), writerID_, clock_, omissions);
  local.append(UnifiedHistoryPolicy::localEvent(event));
  return event;
}

void HistoryEventRecorder::recordTaken(DiagnosticEvent&& record, PersistentDiagnosticLog* local,
                                       const std::function<void(const UnifiedHistoryEvent&)>& inspect) {
  UnifiedHistoryEvent event = UnifiedHistoryPolicy::event(std::move(record), appSessionID_, nextSequence(),
                                                          writerID_, clock_);
  // Must come before the append, which moves the event's fields away; an empty function is
  // skipped.
  if (inspect) inspect(event);
  if (local) local->append(UnifiedHistoryPolicy::localEvent(std::move(event)));
}

}  // namespace rz
