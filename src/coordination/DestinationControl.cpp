#include "coordination/DestinationControl.h"

#include "foundation/Diagnostics.h"
#include "platform/random.h"

namespace rz {

// The controls act once the dictation flow arrives; until then nothing
// records, so there is no field to return to and nothing to act on.
void DestinationControl::discardBubbleClicked() {}
void DestinationControl::navigateProductTranscriptHistory(int) {}
void DestinationControl::correlateRecordingOutsideInteraction(std::optional<int32_t>) {}

void DestinationControl::bubbleClicked() {
  using State = DictationController::State;
  const State state = host_.dictationState();
  Diagnostics::shared().record("[App] microphone button clicked state=" + DictationController::stateName(state));
  if (host_.insertionInFlight()) {
    Diagnostics::shared().record("[PasteTransaction] action=ignored_new_recording reason=insertion_in_flight",
                                 DiagnosticLevel::warning);
    host_.recordNotice(std::string("Finishing the previous insertion\u2014try again in a moment."));
    return;
  }
  switch (state) {
    case State::recovering:
    case State::recoveryAvailable:
      // The speech bubble's Retry and Discard own a failed recording.
      Diagnostics::shared().record("[RecoveryPresentation] action=inactive_primary_click_ignored state=" +
                                   DictationController::stateName(state) + " activeSurface=speech_bubble");
      return;
    case State::idle:
      Diagnostics::shared().record("[Activation] state=rejected trigger=control_click reason=gesture_required");
      return;
    case State::requestingPermission:
    case State::recording:
    case State::finishing:
      break;
  }
  host_.clearPendingSubmission();
  host_.finishRecording();
}

const PendingSubmission* DestinationControl::pendingSubmission() const {
  return &host_.insertion().pendingSubmission();
}

DestinationSendPresentation DestinationControl::pendingSubmissionPresentation() const {
  const auto* pending = pendingSubmission();
  return pending ? pending->presentation : DestinationSendPresentation::hidden;
}

bool DestinationControl::hasPendingWebAction() const {
  const auto* pending = pendingSubmission();
  return pending && pending->webAction.has_value();
}

std::optional<SubmissionShortcut> DestinationControl::pendingSubmissionShortcut() const {
  const auto* pending = pendingSubmission();
  return pending ? pending->shortcut : std::nullopt;
}

void DestinationControl::sendBubbleClicked(SubmissionShortcut shortcut) {
  using State = DictationController::State;
  auto& diagnostics = Diagnostics::shared();
  if (host_.feedbackSubmissionInFlight()) {
    diagnostics.record("[SentryFeedbackDispatch] status=pending control=send action=rejected");
    return;
  }
  const State state = host_.dictationState();
  if (state != State::recording) {
    diagnostics.record("[Submit] ignored send click state=" + DictationController::stateName(state),
                       DiagnosticLevel::warning);
    return;
  }
  InsertionFlow* insertion = &host_.insertion();
  const DestinationSendPresentation presentation = host_.sendPresentation();
  // Nothing dictated into a search field: the search it already holds is
  // what the user sends.
  if (presentation == DestinationSendPresentation::search && host_.submitExistingSearch(shortcut)) {
    return;
  }
  const std::string attemptID = insertion->pendingInsertionAttemptID().value_or(
      platform::makeUUID().substr(0, 8));
  diagnostics.record("[Submit] id=" + attemptID + " requested shortcut=" +
                     (shortcut == SubmissionShortcut::commandReturn ? "command_return" : "return"));
  const auto destination = host_.destination();
  const bool hasTarget = destination && destination->target;
  if (hasTarget) {
    diagnostics.record("[RecordingDestination] id=" + attemptID + " stage=send_click policy=saved_editor_restore " +
                       AccessibilitySupport::insertionDiagnosticSnapshot(ax_, *destination->target)
                           .diagnosticDescription());
  }
  PendingSubmission pending;
  pending.shortcut = shortcut;
  pending.presentation = presentation;
  // A page's composer is sent with its own button: capture it now, while
  // the field the recording belongs to is known.
  const bool webComposer = presentation == DestinationSendPresentation::post ||
                           presentation == DestinationSendPresentation::reply ||
                           presentation == DestinationSendPresentation::comment;
  if (webComposer && hasTarget) {
    WebComposerAccessibility composer(ax_, WebComposerAccessibility::kSendBudget);
    pending.webAction = composer.capture(*destination->target);
    if (pending.webAction && pending.webAction->presentation != presentation) pending.webAction.reset();
  }
  insertion->setPendingSubmission(std::move(pending));
  insertion->setPendingInsertionAttemptID(attemptID);
  host_.noteSendCompletion();
  host_.finishRecording();
}

}  // namespace rz
