// The dictation controller's reports to its owner: the state it moves
// through, the start-up phases it traces and the speech bubble's processing
// session.
//
// Threading: main thread only, as the rest of the controller.

#include "dictation/DictationController.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "reporting/DictationFeedback.h"
#include "transport/DictationRecordingReview.h"

namespace rz {

void DictationController::setState(State state) {
  const State previous = state_;
  state_ = state;
  feedback_.trace()->append("recording_state", {{"state", stateName(state)}});
  // A start that never reached its recording files what it held now.
  if (state == State::idle) feedback_.trace()->fileHeldLocalEvents();
  Diagnostics::shared().record("[DictationState] previous=" + stateName(previous) + " next=" + stateName(state));
  startup_.recordPhase("state_changed", "state=" + stateName(state));
  if (previous == State::recording && state != State::recording) endSpeechBubbleProcessing();
  // An idle state belongs to the session its change ended, if any.
  const auto& attempt = state == State::idle ? endedAttempt_ : attempt_;
  observer_->dictationStateChanged(state, attempt ? &*attempt : nullptr);
  // Read again: the owner's callback may have moved the state on.
  if (state_ == State::recording) {
    beginSpeechBubbleProcessingIfNeeded();
    if (const auto review = review_->review()) review->recordingControlsDidBecomeReady();
  }
}

void DictationController::recordStartupUIApplied(State state) {
  if (state != State::requestingPermission && state != State::recording) return;
  startup_.recordPhase("ui_applied", "state=" + stateName(state));
}

void DictationController::beginSpeechBubbleProcessingIfNeeded() {
  if (state_ != State::recording ||
      activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe)
    return;
  if (supplementalRecovery_ && supplementalRecovery_->ownsPresentation()) return;
  speechBubbleProcessing_.begin(currentSessionID_, [this](const SpeechBubbleProcessingEvent& event) {
    observer_->speechBubbleProcessing(event);
  });
}

void DictationController::endSpeechBubbleProcessing() {
  speechBubbleProcessing_.end(
      [this](const SpeechBubbleProcessingEvent& event) { observer_->speechBubbleProcessing(event); });
}

}  // namespace rz
