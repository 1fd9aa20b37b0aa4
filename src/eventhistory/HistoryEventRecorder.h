#pragma once
// The recording step of the event history: each diagnostic record that the
// logging call (or the timeline, or the parent link) hands the history
// becomes a history event through the history event policy, and the event's
// local form goes to the JSON Lines log the record came with, whatever
// happens to the event afterwards. The caller stores the event it gets back.
//
// Sequence numbers are this writer's: 1 for the first event it makes, one
// more for every further event, gap events included (`nextSequence`).
//
// Thread: confined to the history's serial queue (not thread-safe).

#include <cstdint>
#include <string>
#include <vector>

#include "eventhistory/UnifiedHistoryPolicy.h"

namespace rz {

class PersistentDiagnosticLog;

class HistoryEventRecorder {
 public:
  // `appSessionID` and `writerID` are lower-case UUID texts. A record
  // without a readable time is stamped from `clock`, which outlives the
  // recorder.
  HistoryEventRecorder(std::string appSessionID, std::string writerID, const platform::Clock& clock);

  UnifiedHistoryEvent record(const DiagnosticEvent& record, PersistentDiagnosticLog& local,
                             std::vector<UnifiedHistoryPolicy::Omission>* omissions = nullptr);
  // Takes the next sequence number for an event made elsewhere.
  uint64_t nextSequence() { return ++sequence_; }
  uint64_t sequence() const { return sequence_; }
  const std::string& appSessionID() const { return appSessionID_; }
  const std::string& writerID() const { return writerID_; }

 private:
  const std::string appSessionID_;
  const std::string writerID_;
  const platform::Clock& clock_;
  uint64_t sequence_ = 0;
};

}  // namespace rz
