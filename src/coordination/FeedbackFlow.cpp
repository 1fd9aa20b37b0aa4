/*
 * Moves one dictation from its original text into spoken feedback and back. Entering feedback
 * finishes the running recording; beginDedicatedFeedbackRecording then fixes where the original's
 * words end and starts a new recording. Leaving feedback either marks the entry as cancelled or
 * discards the feedback recording and starts the original again, depending on the transition
 * reached. The session holds the split text, the paused attempt links the recordings, and the
 * transition tells later calls which step is under way. A separate group of fields holds a
 * returned recording while it closes.
 */
#include "coordination/FeedbackFlow.h"

#include <algorithm>
#include <utility>

#include "coordination/FeedbackReporting.h"
#include "coordination/TranscriptPresentation.h"
#include "foundation/Diagnostics.h"
#include "services/ProductUsageAnalytics.h"
#include "platform/main_loop.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/DictationBubbleLifecyclePolicy.h"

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
  // Each transition has to be in this list as well as in rawText, or its name could be written but
  // not read back. "starting_feedback" matches at the fourth entry; an unknown name gives nullopt,
  // not the transition none.
  for (auto transition :
       {RecordingTransition::none, RecordingTransition::finalizingOriginal,
        RecordingTransition::cancellingFeedbackEntry, RecordingTransition::startingFeedback,
        RecordingTransition::recordingFeedback, RecordingTransition::restartingOriginal}) {
    if (rawValue == rawText(transition)) return transition;
  }
  return std::nullopt;
}

// The diagnostics and reporting pointers are dereferenced at once, so neither may be null. The
// product side comes later through attachProduct.
FeedbackFlow::FeedbackFlow(Dependencies d, FeedbackFlowHost& host, const platform::Clock& clock)
    : dictation_(std::move(d.feedbackDictation)),
      menu_(std::move(d.menu)),
      spokenFeedbackWindow_(std::move(d.spokenFeedbackWindow)),
      failureWindow_(std::move(d.failureWindow)),
      diagnostics_(*d.diagnostics),
      host_(host),
      clock_(clock),
      reporting_(*d.reporting) {}

// The visible submission and the thumbs-down arrive with the dictation
// flow's feedback.
void FeedbackFlow::attachProduct(ProductSide product) { product_ = std::move(product); }

namespace {

// The words spoken since the feedback boundary: none while the boundary's
// continuation is ambiguous or nothing lies past it.
size_t feedbackWordsSoFar(const FeedbackTranscriptBoundary& boundary) {
  // A negative boundary is raised to 0 before the cast. Without that, -1 would become a huge
  // size_t and the next line would report no words.
  const size_t consumed = static_cast<size_t>(std::max(0, boundary.consumedProviderBoundary));
  if (boundary.hasAmbiguousContinuation || consumed >= boundary.providerWords.size()) return 0;
  std::string tail;
  for (size_t i = consumed; i < boundary.providerWords.size(); ++i) {
    if (!tail.empty()) tail += ' ';
    tail += boundary.providerWords[i];
  }
  // Counts with the same function as the original's words, so the two logged numbers compare. With
  // 3 of 5 provider words consumed, the tail joins the words at index 3 and 4.
  return feedbackWordCount(tail);
}

// A feedback recording and the dictation resumed after it go on with the
// attempt they interrupt; without one paused, the start is one of its own.
DictationAttempt continuedAttempt(const std::optional<DictationAttempt>& paused, TranscriptDestination destination) {
  return paused ? paused->continuedInto(destination) : DictationAttempt::startedWithoutGesture(destination);
}

}  // namespace

// Gets the text to show from the session, puts it on the surfaces, then moves the recording.
// Entering only finishes the original; no feedback recording starts here.
void FeedbackFlow::feedbackDictationModeChanged(bool active) {
  RZ_ASSERT_MAIN_THREAD();
  if (!product_.dictation || !product_.transcript || !product_.bubble) return;
  auto& dictation = *product_.dictation;
  bool originalWasFinalizing = false;
  if (active) {
    // Reads the bubble's visible text now because updateTranscript replaces it further down.
    reporting_.reportOn(dictation.feedbackTrace(), product_.speechBubble
                                                       ? product_.speechBubble->renderedVisibleFeedbackSnapshot.text
                                                       : std::string());
  } else {
    // Kept in a local because it decides both which text is taken and which branch runs after the
    // surfaces are updated.
    originalWasFinalizing = recordingTransition_ == RecordingTransition::finalizingOriginal;
  }
  // While the history is shown, neither the draft nor the recording changes, though an entry has
  // already been reported.
  if (product_.transcript->historyVisible()) return;

  auto* session = product_.session.get();
  // Counted before the session switches, so the log shows the words as they stood when the mode
  // changed.
  const size_t feedbackWords = session ? feedbackWordsSoFar(session->boundary()) : 0;
  std::optional<std::string> transcript;
  if (session) {
    if (active) {
      transcript = session->beginFeedback();
    } else if (originalWasFinalizing) {
      // The boundary is not fixed yet, so the text is only read. The actual restore follows in
      // resumeOriginalAfterCancelledEntry.
      transcript = session->originalTranscript();
    } else {
      transcript = session->restoreOriginal();
    }
  }
  // Past this line the session is not null, because a transcript can only have come from one.
  if (!transcript) return;
  const size_t originalWords = feedbackWordCount(session->originalTranscript());
  const bool ambiguous = session->boundary().hasAmbiguousContinuation;
  product_.transcript->setCurrentProviderTranscript(*transcript);
  product_.transcript->refreshHistoryPresentation();
  if (product_.speechBubble) product_.speechBubble->updateTranscript(*transcript, true, false);

  if (active) {
    // While a submission is being accepted, entering feedback changes only the text; no recording
    // is paused.
    if (!submissionAcceptanceActive_) {
      if (dictation.state() != DictationController::State::recording) return;
      // Pause the original: finishing it hands its words to the session.
      auto trace = dictation.feedbackTrace();
      if (trace) trace->append("user_action", {{"action", "feedback"}});
      // Kept so that recording_resumed lands on the same trace that received recording_paused.
      localPausedOriginalTrace_ = trace;
      if (trace) trace->append("recording_paused", {});
      // The transition and the bubble's flag are set before finish, so a state report made during
      // that call already finds them.
      recordingTransition_ = RecordingTransition::finalizingOriginal;
      product_.bubble->retainsFeedbackModeAcrossRecordingBoundary = true;
      pausedAttempt_ = dictation.finish();
    }
  } else {
    // Feedback was left before the original's final text came. The finish is still running, so
    // this only marks the cancellation and starts nothing.
    if (originalWasFinalizing) {
      recordingTransition_ = RecordingTransition::cancellingFeedbackEntry;
      product_.bubble->retainsFeedbackModeAcrossRecordingBoundary = false;
    } else if (submissionAcceptanceActive_) {
      session->beginRestoredOriginalProviderSession();
      recordingTransition_ = RecordingTransition::none;
    } else if ((recordingTransition_ == RecordingTransition::startingFeedback ||
                recordingTransition_ == RecordingTransition::recordingFeedback) &&
               !modeOwnedRecordingExit_) {
      recordingTransition_ = RecordingTransition::restartingOriginal;
      // The trace is set twice on purpose: discard runs with the reported trace in place, start
      // with the paused original's.
      dictation.setFeedbackTraceForResumedOriginal(reporting_.reportedTrace());
      // An attempt returned by discard replaces the paused one; if none is returned, the one kept
      // from pausing carries on.
      if (auto ended = dictation.discard("controller_cleanup")) pausedAttempt_ = std::move(ended);
      dictation.setFeedbackTraceForResumedOriginal(localPausedOriginalTrace_);
      if (localPausedOriginalTrace_) localPausedOriginalTrace_->append("recording_resumed", {});
      localPausedOriginalTrace_.reset();
      // Has to come before start, since it settles whether the restarted provider presents the
      // whole draft.
      continueOriginalDraft(*transcript);
      // The original resumes under its attempt: the feedback is over.
      dictation.start(continuedAttempt(std::exchange(pausedAttempt_, std::nullopt),
                                       host_.verifiedTranscriptDestination()));
    }
    // The deferred recovery is copied and cleared first, so it is handled once. One that does not
    // belong to the original is dropped without being shown.
    if (deferredRecoveryState_) {
      const auto state = *deferredRecoveryState_;
      deferredRecoveryState_.reset();
      deferredRecoveryMessage_.reset();
      if (deferredRecoveryBelongsToOriginal_) {
        product_.bubble->setActivityState(
            DictationBubbleLifecyclePolicy::activityState(state, host_.gestureInteractionPhase()));
        product_.bubble->hide();
        if (product_.speechBubble) product_.speechBubble->hide();
        diagnostics_.record("[FeedbackRecovery] action=original_recovery_restored state=" +
                            DictationController::stateName(state) + " recordingPreserved=true");
      }
    }
  }
  // Logs counts, not the words themselves. An entry logs 0 feedback words because its draft has
  // just been opened.
  diagnostics_.record(std::string("[FeedbackDictation] action=") + (active ? "fresh_draft_opened" : "original_restored") +
                      " originalWords=" + std::to_string(originalWords) +
                      " feedbackWords=" + std::to_string(active ? 0 : feedbackWords) +
                      " providerBoundary=" + (ambiguous ? "ambiguous" : "mapped"));
}
namespace {

// The feedback mode's view of the flow's own product session.
class ProductModeSession final : public FeedbackModeSession {
 public:
  // Holds the flow's session by reference: calls change that session itself, and this object must
  // not outlive the flow.
  explicit ProductModeSession(FeedbackDictationSession& session) : session_(session) {}
  std::optional<std::string> beginFeedback() override { return session_.beginFeedback(); }
  std::string originalTranscript() const override { return session_.originalTranscript(); }
  std::optional<std::string> restoreOriginal() override { return session_.restoreOriginal(); }
  void beginRestoredOriginalProviderSession() override { (void)session_.beginRestoredOriginalProviderSession(); }
  // Returns a copy, so a caller that needs the boundary after a change has to ask again.
  FeedbackTranscriptBoundary boundary() const override { return session_.boundary; }

 private:
  FeedbackDictationSession& session_;
};

// Tells whether a terminal transcript was given, not whether it has words: a present but empty
// string still logs "transcript".
const char* terminalWord(const std::optional<std::string>& transcript) { return transcript ? "transcript" : "empty"; }

}  // namespace

std::shared_ptr<FeedbackModeSession> FeedbackFlow::productModeSession() {
  return std::make_shared<ProductModeSession>(productSession_);
}

// Without a terminal transcript, the latest snapshot sets the boundary instead. A present but
// empty string still counts as terminal.
void FeedbackFlow::fixFeedbackBoundary(const std::optional<std::string>& originalTerminalTranscript) {
  if (originalTerminalTranscript) {
    (void)productSession_.completeFeedbackEntryBoundary(*originalTerminalTranscript);
  } else {
    (void)productSession_.completeFeedbackEntryBoundaryUsingLatestSnapshot();
  }
}

// Falls back to the stored original when the session has nothing to restore, so callers always get
// a string to show.
std::string FeedbackFlow::restoredOriginalText() {
  if (auto restored = productSession_.restoreOriginal()) return *restored;
  return productSession_.originalTranscript();
}

void FeedbackFlow::continueOriginalDraft(const std::string& restored) {
  // Only the controller knows whether the kept draft still matches what the
  // user keeps; when it does, the restarted provider presents the whole
  // draft, and the split must not put the original in front of it again.
  productSession_.restartedProviderOwnsWholeDraft = product_.dictation->prepareFeedbackDraftContinuation(restored);
}

void FeedbackFlow::discardOriginalForAnalytics() {
  if (product_.analytics) product_.analytics->discardDictation(clock_.referenceDateSeconds());
}

// Called once the original's final text, or its absence, is known. The paused attempt is copied
// rather than taken, so leaving feedback later can still resume the original under it.
void FeedbackFlow::beginDedicatedFeedbackRecording(const std::optional<std::string>& originalTerminalTranscript) {
  RZ_ASSERT_MAIN_THREAD();
  fixFeedbackBoundary(originalTerminalTranscript);
  product_.transcript->setCurrentProviderTranscript(std::string());
  discardOriginalForAnalytics();
  modeOwnedRecordingExit_ = false;
  // From here on, leaving feedback takes the restart branch in feedbackDictationModeChanged.
  recordingTransition_ = RecordingTransition::startingFeedback;
  if (product_.speechBubble) product_.speechBubble->updateTranscript(std::string(), true, false);
  product_.bubble->retainsFeedbackModeAcrossRecordingBoundary = true;
  diagnostics_.record(std::string("[FeedbackDictation] action=original_boundary_confirmed providerRestart=true "
                                  "feedbackAccepted=false terminal=") +
                      terminalWord(originalTerminalTranscript));
  // Feedback is spoken prose, whatever field the original was going to.
  product_.dictation->start(continuedAttempt(pausedAttempt_, TranscriptDestination::prose));
}

// With startsProvider false, the text, trace and draft are prepared but no recording starts, and
// the paused attempt is dropped.
void FeedbackFlow::resumeOriginalAfterCancelledEntry(const std::optional<std::string>& originalTerminalTranscript,
                                                     bool startsProvider) {
  RZ_ASSERT_MAIN_THREAD();
  fixFeedbackBoundary(originalTerminalTranscript);
  // Follows the boundary fix, because the restore works on the session that fix has just updated.
  const std::string restored = restoredOriginalText();
  product_.transcript->setCurrentProviderTranscript(restored);
  product_.transcript->refreshHistoryPresentation();
  discardOriginalForAnalytics();
  modeOwnedRecordingExit_ = false;
  recordingTransition_ = RecordingTransition::restartingOriginal;
  product_.bubble->retainsFeedbackModeAcrossRecordingBoundary = false;
  if (product_.speechBubble) product_.speechBubble->updateTranscript(restored, true, false);
  diagnostics_.record(
      std::string("[FeedbackDictation] action=entry_cancelled originalRestored=true providerRestart=true terminal=") +
      terminalWord(originalTerminalTranscript));
  // Chosen before the local trace is reset below, which would otherwise leave nothing to pass on
  // when no provider starts.
  auto trace = startsProvider ? reporting_.reportedTrace() : localPausedOriginalTrace_;
  product_.dictation->setFeedbackTraceForResumedOriginal(trace);
  if (trace) trace->append("recording_resumed", {});
  localPausedOriginalTrace_.reset();
  continueOriginalDraft(restored);
  // The feedback entry is over; the original goes on under its attempt.
  const auto paused = std::exchange(pausedAttempt_, std::nullopt);
  // Asks the host for the destination again, because the original may go to a field that is not
  // prose.
  if (startsProvider) product_.dictation->start(continuedAttempt(paused, host_.verifiedTranscriptDestination()));
}

// Brings the text back without starting a recording, and returns it so the caller can still use
// it.
std::string FeedbackFlow::restoreOriginalAfterFeedbackStartupFailure() {
  RZ_ASSERT_MAIN_THREAD();
  const std::string restored = restoredOriginalText();
  product_.transcript->setCurrentProviderTranscript(restored);
  modeOwnedRecordingExit_ = false;
  recordingTransition_ = RecordingTransition::none;
  // The feedback ends without the original going on.
  pausedAttempt_.reset();
  product_.bubble->retainsFeedbackModeAcrossRecordingBoundary = false;
  if (product_.speechBubble) product_.speechBubble->updateTranscript(restored, true, false);
  diagnostics_.record("[FeedbackDictation] action=feedback_start_failed originalRestored=true historyFallback=true");
  return restored;
}

std::string FeedbackFlow::observeProductPartial(const std::string& providerTranscript) {
  const bool wasAmbiguous = productSession_.boundary.hasAmbiguousContinuation;
  std::string shown = productSession_.observeProviderTranscript(providerTranscript);
  // Warns only when the boundary turns ambiguous, so later partials in the same condition do not
  // repeat the entry.
  if (!wasAmbiguous && productSession_.boundary.hasAmbiguousContinuation) {
    diagnostics_.record(
        "[FeedbackDictation] providerBoundary=ambiguous surface=speech_bubble originalPreserved=true insertion=held",
        DiagnosticLevel::warning);
  }
  return shown;
}

// Completes a restart: the session switches to the new provider recording and the transition ends.
// The ID is held until finishReturnedRecordingClose.
void FeedbackFlow::originalRecordingRestarted(uint64_t sessionID) {
  returnedRecordingID_ = sessionID;
  (void)productSession_.beginRestoredOriginalProviderSession();
  recordingTransition_ = RecordingTransition::none;
}

bool FeedbackFlow::beginReturnedRecordingClose(std::shared_ptr<DictationFeedbackTrace> trace,
                                               std::string providerText) {
  // One close at a time. The flag is tested beside the trace because a close may begin with a null
  // trace.
  if (originalTrace_ || returnedCloseUnderWay_) return false;
  originalTrace_ = std::move(trace);
  returnedCloseUnderWay_ = true;
  // Told after the trace is stored, since isBusy and holdsCoordinator read it.
  host_.busyWorkChanged();
  originalReceivedFinal_ = false;
  originalProviderUpdate_.reset();
  originalRecoveryMessage_.reset();
  originalText_ = std::move(providerText);
  // A copy, so feedback given during the close can change the live session without altering how
  // this recording's text is split.
  originalSession_ = productSession_;
  return true;
}

FeedbackFlow::ReturnedRecordingClose FeedbackFlow::finishReturnedRecordingClose() {
  // Built before the fields are cleared. A provider update received during the close is split by
  // the copied session; otherwise the text given at the start stands.
  ReturnedRecordingClose kept{originalProviderUpdate_ ? originalSession_.observeProviderTranscript(*originalProviderUpdate_)
                                                      : originalText_,
                              originalReceivedFinal_};
  originalTrace_.reset();
  host_.busyWorkChanged();
  originalProviderUpdate_.reset();
  originalRecoveryMessage_.reset();
  returnedRecordingID_.reset();
  recordingTransition_ = RecordingTransition::none;
  returnedCloseUnderWay_ = false;
  return kept;
}

void FeedbackFlow::closeOtherFeedback(bool) {
  // Cleared before the host is told, so a busy check made in that call no longer counts it. A
  // returned recording's close is left running.
  spokenFeedbackGeneration_.reset();
  host_.busyWorkChanged();
  spokenFeedbackWindow_->dismiss();
  menu_->dismiss();
  // Nothing is discarded when acceptance runs without a microphone or the feedback dictation is
  // already idle.
  if (!acceptanceWithoutMicrophone_ && dictation_->state() != DictationController::State::idle) {
    dictation_->discard("controller_cleanup");
  }
  cancelTask(returnTask_);
}

void FeedbackFlow::dismissPanelsAtTermination() {
  menu_->dismiss();
  failureWindow_->dismiss();
}

// Differs from isBusy: an open menu counts here, while a running feedback dictation alone does
// not.
bool FeedbackFlow::holdsCoordinator() const {
  return originalTrace_ != nullptr || spokenFeedbackGeneration_.has_value() || menu_->isVisible();
}

bool FeedbackFlow::feedbackActiveInProductSession() const {
  using Phase = FeedbackDictationSession::Phase;
  // Waiting for the boundary already counts as active, before any feedback words exist.
  return productSession_.phase == Phase::awaitingFeedbackBoundary || productSession_.phase == Phase::feedback;
}

bool FeedbackFlow::isBusy() const {
  return spokenFeedbackGeneration_.has_value() || originalTrace_ != nullptr ||
         dictation_->state() != DictationController::State::idle;
}

}  // namespace rz
