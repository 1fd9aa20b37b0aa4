#pragma once
// One dictation attempt: the id every line of one dictation carries (its
// start, workflow, paste, send and last-dictation record), what began it,
// where its text goes and the latency trace its start is measured on.
//
// An attempt is made once, where the user's start is accepted (the gesture,
// or the control that starts a dictation without one), and handed along:
// to the controller's start, back through the observer with each outcome
// of its session (the final text, a failure, a recovery offer, a discard),
// to the ending, the paste and the send. Nothing keeps it in a shared
// place for a later step to read, and no step makes an id of its own when
// one is missing; the few insertions that are not a recording's own have
// named constructors that say why they take a fresh id.
//
// Threads: a value; copied freely. The trace it shares is main-thread only.

#include <memory>
#include <optional>
#include <string>

#include "transcript/TranscriptDestination.h"

namespace rz {

class DictationLatencyTrace;

enum class DictationAttemptTrigger {
  trackpadDoubleTap,      // the gesture on a field
  mouseHold,              // the mouse hold on a field
  control,                // a control, onboarding or feedback start
  lastDictationRecovery,  // the last dictation put back into the field
  restoredRecording,      // a recording an earlier run left behind
};

class DictationAttempt {
 public:
  // A start accepted from a gesture: the trace began when the gesture was
  // accepted, and `requestedAt` (reference-date seconds) is that moment.
  static DictationAttempt acceptedGesture(DictationAttemptTrigger trigger, TranscriptDestination destination,
                                          double requestedAt, std::shared_ptr<DictationLatencyTrace> trace);
  // A start asked for without a gesture (the control bubble, onboarding, a
  // feedback recording): its request time and trace begin when the
  // controller takes it.
  static DictationAttempt startedWithoutGesture(TranscriptDestination destination = TranscriptDestination::prose);
  // A start the parent app asked for under its own request id (the
  // onboarding's voice test): the recording runs under that id, so the
  // app's workflow and the recording's are one. Prose; its request time and
  // trace begin when the controller takes it.
  static DictationAttempt requestedByParentApp(std::string requestID);
  // The last dictation put back into its field: an insertion of its own,
  // not the recording that made the text, so it takes a fresh id.
  static DictationAttempt lastDictationRecovery();
  // A recording restored from an earlier run: no start of this process
  // began it, so it takes a fresh id.
  static DictationAttempt restoredRecording();
  // The same attempt going on in a recording of its own (spoken feedback in
  // the middle of a dictation, then the dictation resumed): the same id and
  // trigger, into `destination`; its trace begins when the controller takes
  // it.
  DictationAttempt continuedInto(TranscriptDestination destination) const;

  const std::string& id() const { return id_; }
  DictationAttemptTrigger trigger() const { return trigger_; }
  TranscriptDestination destination() const { return destination_; }
  // None for an attempt whose request time begins when the controller
  // takes it.
  std::optional<double> requestedAt() const { return requestedAt_; }
  // Null for an attempt whose trace begins when the controller takes it.
  const std::shared_ptr<DictationLatencyTrace>& trace() const { return trace_; }

 private:
  DictationAttempt(DictationAttemptTrigger trigger, TranscriptDestination destination,
                   std::optional<double> requestedAt, std::shared_ptr<DictationLatencyTrace> trace);
  DictationAttempt(std::string id, DictationAttemptTrigger trigger, TranscriptDestination destination,
                   std::optional<double> requestedAt, std::shared_ptr<DictationLatencyTrace> trace);

  std::string id_;
  DictationAttemptTrigger trigger_;
  TranscriptDestination destination_;
  std::optional<double> requestedAt_;
  std::shared_ptr<DictationLatencyTrace> trace_;
};

}  // namespace rz
