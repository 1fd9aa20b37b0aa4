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
#include <functional>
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
  // The same for a record the caller gives up, with nothing copied:
  // `inspect` sees the event before its local copy is written, and the local
  // copy then takes the event's fields over. What the caller keeps of the
  // event (its history line) it makes in `inspect`. Without `local` the
  // event still takes its sequence number but leaves no local copy (the
  // caller counts the copies it holds back).
  void recordTaken(DiagnosticEvent&& record, PersistentDiagnosticLog* local,
                   const std::function<void(const UnifiedHistoryEvent&)>& inspect);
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
