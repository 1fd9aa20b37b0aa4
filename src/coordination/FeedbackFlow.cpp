#include "coordination/FeedbackFlow.h"

#include "platform/random.h"

namespace rz {

const char* FeedbackFlow::rawText(RecordingTransition transition) {
  switch (transition) {
    case RecordingTransition::none: return "none";
    case RecordingTransition::finalizingOriginal: return "finalizing_original";
    case RecordingTransition::cancellingFeedbackEntry: return "cancelling_feedback_entry";
    case RecordingTransition::startingFeedback: return "starting_feedback";
    case RecordingTransition::recordingFeedback: return "recording_feedback";
    case RecordingTransition::restartingOriginal: return "restarting_original";
  }
  return "none";
}

std::optional<FeedbackFlow::RecordingTransition> FeedbackFlow::recordingTransitionFromRaw(
    const std::string& rawValue) {
  for (auto transition :
       {RecordingTransition::none, RecordingTransition::finalizingOriginal,
        RecordingTransition::cancellingFeedbackEntry, RecordingTransition::startingFeedback,
        RecordingTransition::recordingFeedback, RecordingTransition::restartingOriginal}) {
    if (rawValue == rawText(transition)) return transition;
  }
  return std::nullopt;
}

FeedbackFlow::FeedbackFlow(Dependencies d)
    : dictation_(std::move(d.feedbackDictation)),
      menu_(std::move(d.menu)),
      spokenFeedbackWindow_(std::move(d.spokenFeedbackWindow)),
      failureWindow_(std::move(d.failureWindow)),
      localStore_(d.localStore),
      sentrySubmitter_(d.sentrySubmitter),
      diagnostics_(*d.diagnostics),
      busyWorkChanged_(std::move(d.busyWorkChanged)),
      localFeedbackReportID_(platform::makeUUID()) {}

// Feedback mode, the visible submission and the thumbs-down arrive with the
// dictation flow's feedback; the mode's change handler is already routed here.
void FeedbackFlow::feedbackDictationModeChanged(bool) {}
void FeedbackFlow::submitVisibleFeedback() {}
void FeedbackFlow::recordThumbsDownFeedback() {}

void FeedbackFlow::closeOtherFeedback(bool) {
  spokenFeedbackGeneration_.reset();
  if (busyWorkChanged_) busyWorkChanged_();
  spokenFeedbackWindow_->dismiss();
  menu_->dismiss();
  if (!acceptanceWithoutMicrophone_ && dictation_->state() != DictationController::State::idle) {
    dictation_->discard("controller_cleanup");
  }
  cancelTask(returnTask_);
}

void FeedbackFlow::dismissPanelsAtTermination() {
  menu_->dismiss();
  failureWindow_->dismiss();
}

bool FeedbackFlow::isBusy() const {
  return spokenFeedbackGeneration_.has_value() || originalTrace_ != nullptr ||
         dictation_->state() != DictationController::State::idle;
}

}  // namespace rz
