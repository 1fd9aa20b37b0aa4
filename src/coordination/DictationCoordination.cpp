#include "coordination/DictationCoordination.h"

namespace rz {

const char* rawText(GestureActivationTrigger trigger) {
  switch (trigger) {
    case GestureActivationTrigger::trackpadDoubleTap: return "trackpad_double_tap";
    case GestureActivationTrigger::mouseHold: return "mouse_hold";
  }
  return "trackpad_double_tap";
}

AnticipatedSpeechPreparation::AnticipatedSpeechPreparation(int64_t expirationMilliseconds,
                                                           Prepare prepare, Cancel cancel,
                                                           PreserveForTarget preserveForTarget,
                                                           HandOff handOff)
    : expirationMilliseconds_(expirationMilliseconds),
      prepare_(std::move(prepare)),
      cancel_(std::move(cancel)),
      preserveForTarget_(std::move(preserveForTarget)),
      handOff_(std::move(handOff)) {}

AnticipatedSpeechPreparation::~AnticipatedSpeechPreparation() = default;

// Speculative preparation arrives with the dictation flow; until then no
// gesture is anticipated, so there is never a generation to end.
void AnticipatedSpeechPreparation::begin(const std::string&) {}
void AnticipatedSpeechPreparation::finish(bool, const std::string&) {}
void AnticipatedSpeechPreparation::complete(bool preserve, const std::string& reason) {
  if (!generation_) return;
  auto generation = *generation_;
  generation_.reset();
  if (preserve) {
    if (handOff_) handOff_(generation);
  } else if (cancel_) {
    cancel_(generation, reason);
  }
}

// The dictation flow is not wired yet: no gesture starts a dictation, nothing
// records, so every gesture is declined and every reaction is a no-op.
bool DictationCoordination::activateMouseHold(platform::Point, platform::Point) { return false; }
bool DictationCoordination::activateProductionTrackpadDoubleTap(platform::Point, platform::Point,
                                                                const std::string&,
                                                                GestureActivationTrigger) {
  return false;
}
void DictationCoordination::handleDetection(const Detection&) {}
bool DictationCoordination::recordingGestureDestinationMatches(platform::Point) { return false; }
bool DictationCoordination::pasteUsingRecordingGesture(platform::Point, GestureActivationTrigger) {
  return false;
}

void DictationCoordination::configureSpaceTransitionObservability() {}
void DictationCoordination::configureApplicationTransitionObservability() {}
void DictationCoordination::configureFieldInputObservability() {}
void DictationCoordination::configureTrackpadGesture() {}

void DictationCoordination::bubbleClicked() {}
void DictationCoordination::discardBubbleClicked() {}
void DictationCoordination::navigateProductTranscriptHistory(int) {}
void DictationCoordination::sendBubbleClicked(SubmissionShortcut) {}
void DictationCoordination::deleteLastDictatedWord() {}
void DictationCoordination::recordThumbsDownFeedback() {}
void DictationCoordination::handleCompletionTimeout() {}
void DictationCoordination::submitVisibleFeedback() {}
void DictationCoordination::useLastDictation() {}
void DictationCoordination::retryProductRecovery() {}
void DictationCoordination::discardActiveDictation() {}
std::optional<std::string> DictationCoordination::destinationApplicationBundleIdentifier() {
  return std::nullopt;
}
void DictationCoordination::productDictationStateChanged(DictationController::State) {}
void DictationCoordination::networkQualityChanged(const DictationNetworkQualityState&) {}
// Nothing to cue or duck yet: capture may begin at once.
void DictationCoordination::prepareAudioCapture(std::function<void(bool)> completion) {
  if (completion) completion(true);
}
void DictationCoordination::presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt&) {}
void DictationCoordination::productAudioLevel(double) {}
void DictationCoordination::productPartialTranscript(const std::string&) {}
bool DictationCoordination::presentCorrectionUndoOffer(const CorrectionUndoOffer*) { return false; }
void DictationCoordination::undoOfferedCorrection() {}
bool DictationCoordination::presentRedoOffer(const DraftRedoOffer*) { return false; }
void DictationCoordination::redoLastDraftChange() {}
void DictationCoordination::forwardSpeechBubbleProcessingEvent(const SpeechBubbleProcessingEvent&) {}
void DictationCoordination::deliverFinalTranscript(const std::string&) {}
void DictationCoordination::presentRecoveryAvailable(const std::string&) {}
void DictationCoordination::handleDictationFailure(const std::string&) {}
void DictationCoordination::playErrorSound(const std::string&, const std::optional<std::string>&) {}
void DictationCoordination::correlateRecordingOutsideInteraction(std::optional<int32_t>) {}
void DictationCoordination::handleObservedKeyboardEvent(const CursorMessagePreDispatchKeyboardEvent&) {}
void DictationCoordination::handlePreDispatchKeyDownObservationLoss(const std::string&) {}
void DictationCoordination::setOnboardingCursorPresentation(bool, const std::string&) {}

}  // namespace rz
