/*
 * Carries out actions on a dictation through its host: paging through the transcript history while
 * recording continues, saving partial text before a discard, closing a recording that came back
 * from feedback, and sending the key for a search that already has its text. The methods share the
 * transcript's history and continuation prefix: paging sets the prefix, and the partial save reads
 * it. Closing works in two stages, hiding the bubbles at once and storing the text when the finish
 * has settled.
 */
#include "coordination/CompletedDictationActions.h"

#include <variant>

#include "coordination/FeedbackFlow.h"
#include "coordination/TranscriptPresentation.h"
#include "foundation/Diagnostics.h"
#include "platform/text.h"

namespace rz {

namespace {

using Direction = DevelopmentTranscriptHistoryNavigationDirection;
using Disposition = DevelopmentTranscriptHistoryDisposition;

// Only writes the log line; the caller returns false itself.
void rejectNavigation(Direction direction, const char* reason) {
  Diagnostics::shared().record(std::string("[TranscriptHistory] action=navigate_rejected direction=") +
                                   rawText(direction) + " reason=" + reason,
                               DiagnosticLevel::warning);
}

}  // namespace

bool CompletedDictationActions::navigateProductTranscriptHistory(Direction direction) {
  // All three must hold, so a key that arrives after the recording ended, or with no destination,
  // changes neither the page nor the prefix.
  if (host_.dictationState() != DictationController::State::recording || !host_.hasDestination() ||
      host_.gestureInteractionPhase() != GestureInteractionPhase::recording) {
    rejectNavigation(direction, "not_recording_dictation");
    return false;
  }
  auto& transcript = host_.transcript();
  const auto page = transcript.history().navigate(direction);
  if (!page) {
    transcript.refreshHistoryPresentation();
    rejectNavigation(direction, "empty_or_not_browsing");
    return false;
  }
  transcript.setHistoryVisible(true);

  DevelopmentTranscriptHistoryPagePresentation presentation;
  // A page is either the live dictation or a stored entry. The live one is position 0 with nothing
  // after it, so going forward is possible only from a stored entry.
  if (const auto* live = std::get_if<DevelopmentTranscriptHistoryLivePage>(&*page)) {
    presentation.transcript = transcript.currentProviderTranscript();
    // An entry shown before may have left its text as the prefix; if it stayed, the live dictation
    // would go on continuing that entry.
    transcript.setContinuationPrefix("");
    presentation.position = 0;
    presentation.count = live->totalCount;
    presentation.canGoBackAgain = live->canGoBackAgain;
    presentation.canGoForward = false;
    presentation.source = DevelopmentTranscriptHistoryPagePresentation::Source::live;
  } else {
    const auto& selection = std::get<DevelopmentTranscriptHistorySelection>(*page);
    // The presentation form is for display only. The prefix below takes the entry's transcript as
    // it was stored.
    presentation.transcript = transcriptPresentation(host_.verifiedTranscriptDestination(), selection.transcript);
    if (selection.disposition == Disposition::insertable) {
      // What the user dictates next continues the entry shown.
      transcript.setContinuationPrefix(selection.transcript);
    } else {
      // An entry that is not insertable can be read but not continued, so the prefix is emptied
      // and a notice tells the user.
      transcript.setContinuationPrefix("");
      host_.recordNotice(kReviewOnlyNotice);
    }
    presentation.position = selection.position;
    presentation.count = selection.totalCount;
    presentation.canGoBackAgain = selection.canGoBackAgain;
    presentation.canGoForward = true;
    presentation.source = DevelopmentTranscriptHistoryPagePresentation::Source::retained;
  }

  const bool speechBubble = host_.hasSpeechBubble();
  if (speechBubble) host_.showHistoryPageInSpeechBubble(presentation.transcript);
  transcript.refreshHistoryPresentation();
  // The outline belongs to the live dictation: it stops while a stored entry is selected and comes
  // back from the last processing event on the live page. With no such event yet, it is left
  // alone.
  if (speechBubble && transcript.history().selected()) {
    host_.stopSpeechBubbleOutline();
  } else if (speechBubble && transcript.lastProcessingEvent()) {
    host_.restoreSpeechBubbleOutline(*transcript.lastProcessingEvent());
  }
  Diagnostics::shared().record(std::string("[TranscriptHistory] action=page_presented direction=") +
                               rawText(direction) + " " + presentation.diagnosticDescription() +
                               " recordingContinues=true");
  return true;
}

void CompletedDictationActions::keepPartialTranscriptBeforeDiscard(TranscriptPresentation& transcript) {
  // While the history is shown, the prefix may be the text of the entry browsed to and not words
  // of this dictation, so it is left out.
  const std::string prefix = transcript.historyVisible() ? std::string() : transcript.continuationPrefix();
  const auto capture = ProductTranscriptFailureHistoryPolicy::capture(
      prefix, transcript.currentProviderTranscript(),
      transcript.completionAction() == DevelopmentBubbleCompletionAction::historyOnly);
  transcript.rememberHistoryEntry(capture.transcript, capture.reason, Disposition::insertable);
  // Worked out from the text for the log alone. A transcript of nothing but blanks or line breaks
  // is logged as stored=false.
  const bool stored = !platform::trimmingWhitespaceAndNewlines(capture.transcript).empty();
  Diagnostics::shared().record(std::string("[TranscriptHistory] action=recovery_discard_partial stored=") +
                               (stored ? "true" : "false") + " reason=" + rawText(capture.reason) +
                               " beforeAudioDelete=true");
}

void CompletedDictationActions::safelyCloseReturnedFeedbackRecording() {
  FeedbackFlow& feedback = host_.feedback();
  TranscriptPresentation& transcript = host_.transcript();
  // If the feedback flow declines, the method returns before the transcript, the bubbles or the
  // pending submission have been touched.
  if (!feedback.beginReturnedRecordingClose(host_.dictationFeedbackTrace(), transcript.currentProviderTranscript())) {
    return;
  }
  transcript.setCompletionAction(DevelopmentBubbleCompletionAction::historyOnly);
  host_.clearPendingSubmission();
  host_.beginFinishForFeedback();
  host_.dismissCompletedBubbleImmediately(DevelopmentBubbleCompletionAction::historyOnly);
  host_.setControlBubbleIdle();
  host_.hideBubbles();
  Diagnostics::shared().record("[FeedbackReturnClose] action=close_requested hiddenImmediately=true");
  // The settle callback can run after this object is gone, so it holds only a weak pointer and
  // reaches the host through the object once that is locked.
  std::weak_ptr<CompletedDictationActions*> weak = lifetime_;
  host_.settleFinishForFeedback(kReturnedCloseSettleTimeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    CompletedDictationActionsHost& host = (*self)->host_;
    const auto kept = host.feedback().finishReturnedRecordingClose();
    // Without a final reply the text is stored as incompleteRecording, which the paging above
    // shows for review only; with one, it can be continued like any other insertable entry.
    host.transcript().rememberHistoryEntry(
        kept.text, DevelopmentTranscriptHistoryCaptureReason::closed,
        kept.receivedFinal ? Disposition::insertable : Disposition::incompleteRecording);
    host.finishHistoryOnlyAnalytics();
    host.clearInteractionState();
    host.hideBubbles();
    Diagnostics::shared().record(
        std::string("[FeedbackReturnClose] action=settled state=idle historyRetained=true finalReply=") +
        (kept.receivedFinal ? "true" : "false") + " retryPresented=false restarted=false");
  });
}

void CompletedDictationActions::submitExistingSearch(SubmissionShortcut shortcut, const DictationAttempt& attempt) {
  const std::string& attemptID = attempt.id();
  // Voiced audio still held means that the user has spoken, so this is not an empty search. The
  // method returns before the discard, and the capture and its audio stay as they are.
  if (host_.captureHeldVoicedAudio()) {
    // What the event history keeps of the refusal goes beside the line, in
    // its contract's words.
    Diagnostics::shared().record(
        "[EmptySearchSubmission] dispatched=false insertion=false retry=false captureStopped=false "
        "reason=voiced_audio_pending",
        DiagnosticLevel::warning, {{"outcome", "rejected"}, {"reason", "audio_signal_detected"}});
    host_.playErrorSound("empty_search_voiced_audio", attemptID);
    return;
  }
  // The dictation is dropped before the key is posted, and its state is read only after both, so
  // captureStopped in the log reports the state actually reached.
  host_.discardDictation("controller_cleanup");
  const bool dispatched = host_.postSendKeyToDestination(shortcut, attemptID, "existing_search");
  const bool captureStopped = host_.dictationState() == DictationController::State::idle;
  Diagnostics::shared().record(std::string("[EmptySearchSubmission] dispatched=") + (dispatched ? "true" : "false") +
                               " insertion=false retry=false captureStopped=" + (captureStopped ? "true" : "false"));
  // This cleanup runs whether or not the key was sent. A failed dispatch adds only the error
  // sound, played after the output volume has been restored.
  host_.clearPendingSubmissionAndHideBubbles();
  host_.clearInteractionState();
  host_.restoreOutputVolume("empty_search");
  if (!dispatched) host_.playErrorSound("return_dispatch_failed", attemptID);
}

}  // namespace rz
