#include "coordination/DestinationControl.h"

#include "coordination/OptionalHooks.h"
#include "foundation/Diagnostics.h"

namespace rz {

// The controls act once the dictation flow arrives; until then nothing
// records, so there is no field to return to and nothing to act on.
void DestinationControl::discardBubbleClicked() {}
void DestinationControl::sendBubbleClicked(SubmissionShortcut) {}
void DestinationControl::navigateProductTranscriptHistory(int) {}
void DestinationControl::correlateRecordingOutsideInteraction(std::optional<int32_t>) {}

void DestinationControl::bubbleClicked() {
  using State = DictationController::State;
  const State state = collaborators_.dictationState ? collaborators_.dictationState() : State::idle;
  Diagnostics::shared().record("[App] microphone button clicked state=" + DictationController::stateName(state));
  if (askIfSet(collaborators_.insertionInFlight)) {
    Diagnostics::shared().record("[PasteTransaction] action=ignored_new_recording reason=insertion_in_flight",
                                 DiagnosticLevel::warning);
    callIfSet(collaborators_.recordNotice, std::string("Finishing the previous insertion\u2014try again in a moment."));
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
  callIfSet(collaborators_.clearPendingSubmission);
  callIfSet(collaborators_.finishRecording);
}

}  // namespace rz
