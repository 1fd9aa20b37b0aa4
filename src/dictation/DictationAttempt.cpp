/*
 * Routes each static factory into one of two private constructors, which differ only in where the
 * id comes from: a fresh one or the caller's. No member function changes an attempt in place, so a
 * follow-up attempt is a changed copy. Copies point at the same trace object until one of them
 * drops it.
 */
#include "dictation/DictationAttempt.h"

#include <utility>

#include "platform/random.h"

namespace rz {

// A UUID begins with eight digits before its first hyphen, so the cut holds no hyphen:
// "1b9d6bcd-bbfd-..." gives "1b9d6bcd".
DictationAttempt::DictationAttempt(DictationAttemptTrigger trigger, TranscriptDestination destination,
                                   std::optional<double> requestedAt, std::shared_ptr<DictationLatencyTrace> trace)
    // Eight hexadecimal digits: short enough to read in a log line, and an
    // attempt lives for one dictation.
    : DictationAttempt(platform::makeUUID().substr(0, 8), trigger, destination, requestedAt, std::move(trace)) {}

DictationAttempt::DictationAttempt(std::string id, DictationAttemptTrigger trigger, TranscriptDestination destination,
                                   std::optional<double> requestedAt, std::shared_ptr<DictationLatencyTrace> trace)
    : id_(std::move(id)),
      trigger_(trigger),
      destination_(destination),
      requestedAt_(requestedAt),
      trace_(std::move(trace)) {}

DictationAttempt DictationAttempt::acceptedGesture(DictationAttemptTrigger trigger, TranscriptDestination destination,
                                                   double requestedAt, std::shared_ptr<DictationLatencyTrace> trace) {
  return DictationAttempt(trigger, destination, requestedAt, std::move(trace));
}

// The request time and the trace are left out together, so neither can describe a start that the
// other does not.
DictationAttempt DictationAttempt::startedWithoutGesture(TranscriptDestination destination) {
  return DictationAttempt(DictationAttemptTrigger::control, destination, std::nullopt, nullptr);
}

DictationAttempt DictationAttempt::requestedByParentApp(std::string requestID) {
  // The caller's id is kept whole, not cut to eight characters, so that it still matches on the
  // app's side.
  return DictationAttempt(std::move(requestID), DictationAttemptTrigger::control, TranscriptDestination::prose,
                          std::nullopt, nullptr);
}

DictationAttempt DictationAttempt::lastDictationRecovery() {
  return DictationAttempt(DictationAttemptTrigger::lastDictationRecovery, TranscriptDestination::prose, std::nullopt,
                          nullptr);
}

DictationAttempt DictationAttempt::continuedInto(TranscriptDestination destination) const {
  DictationAttempt next = *this;
  next.destination_ = destination;
  // The copy still carries the first recording's request time and trace. Both must go, or the new
  // recording would be measured from the old start.
  next.requestedAt_.reset();
  next.trace_ = nullptr;
  return next;
}

DictationAttempt DictationAttempt::restoredRecording() {
  return DictationAttempt(DictationAttemptTrigger::restoredRecording, TranscriptDestination::prose, std::nullopt,
                          nullptr);
}

}  // namespace rz
