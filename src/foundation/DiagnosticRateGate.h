#pragma once
// Bounds how many records of one kind reach the diagnostic log: at most
// `limit` are let through in each `interval`, the rest are only counted, and
// each interval's count is reported once the interval is over. A peer that
// floods the helper with bad input so gets a few records and a count, and
// cannot push the older records out of the rotating log.
//
// Unlike the repeat gate, which holds back a message equal to the last one,
// this one bounds records whatever their text: refusals of different input
// differ in their wording.
//
// Thread safety: `admit` may be called from any thread; one lock guards the
// state. `report` runs on `runner` (which must outlive the gate), never
// inside `admit`; a gate destroyed before its interval ends reports nothing
// more.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"

namespace rz {

class DiagnosticRateGate {
 public:
  // Called with the number of records held back in intervals now over.
  using Report = std::function<void(int64_t suppressed)>;

  DiagnosticRateGate(int64_t limit, platform::Duration interval, std::shared_ptr<platform::Scheduler> scheduler,
                     platform::TaskRunner& runner, Report report);
  ~DiagnosticRateGate();
  DiagnosticRateGate(const DiagnosticRateGate&) = delete;
  DiagnosticRateGate& operator=(const DiagnosticRateGate&) = delete;

  // True when one more record may be logged now; false when it is counted
  // instead.
  bool admit();
  // Reports at once, on the caller's thread, every record held back so far,
  // the current interval's too: for a process about to end, whose pending
  // report would never run.
  void reportNow();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace rz
