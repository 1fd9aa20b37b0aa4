/*
 * Carries a dictation from its last event, which is a final text, a recovery offer or a failure,
 * to its outcome in history, in a text field or in the feedback flow. Each of these entry points
 * first asks the host whether a returned original or the feedback flow takes over the ending.
 * Ordinary final text is then stored in history and passed to insertTranscript, which chooses the
 * opaque target or the saved field; the saved field's paste is posted to the main thread. Delayed
 * work holds a weak lifetime reference and a task handle, and checks both before acting.
 */
#include "coordination/DictationEnding.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <type_traits>

#include "coordination/InsertionFlow.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

using Reason = DevelopmentTranscriptHistoryCaptureReason;
using Disposition = DevelopmentTranscriptHistoryDisposition;

using Transition = FeedbackFlow::RecordingTransition;

void log(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(line, level);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

// A text with nothing but white space (or nothing) would paste over the
// user's selection without adding a word.
bool hasWords(const std::string& text) {
  // The unsigned char parameter is required: std::isspace is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 text become where char is signed. A text of a space and a newline
  // has no words, while " a" has.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

const char* completionWord(DevelopmentBubbleCompletionAction action) {
  switch (action) {
    case DevelopmentBubbleCompletionAction::done:
      return "done";
    case DevelopmentBubbleCompletionAction::send:
      return "send";
    case DevelopmentBubbleCompletionAction::cancel:
      return "cancel";
    case DevelopmentBubbleCompletionAction::historyOnly:
      return "history_only";
  }
  return "done";
}

}  // namespace

// The references must outlive this object. The transaction is shared and may be null, so it is
// tested before each use.
DictationEnding::DictationEnding(TranscriptPresentation& transcript, InsertionFlow& insertion,
                                 std::shared_ptr<TranscriptInsertionTransaction> transaction, DictationEndingHost& host,
                                 platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : transcript_(transcript),
      insertion_(insertion),
      transaction_(std::move(transaction)),
      host_(host),
      scheduler_(scheduler), mainThread_(mainThread) {}

DictationEnding::~DictationEnding() { cancelTask(restoredRecoveryFollowUp_); }

// Reasons without their own sentence, such as "insertion_target_missing", get the general last
// line. A new reason string therefore needs a case here if the user should read something more
// precise.
std::string DictationEnding::userFacingMessage(const std::string& reason) {
  if (reason == "empty_transcript_recovery_available") {
    return "No words were recognized. Use Retry or Discard in the speech bubble.";
  }
  if (reason == "dictation_failure") return "Something went wrong with dictation. Please try again.";
  return "The last dictation action could not be completed.";
}

// The possible owners of the ending are asked in a fixed order: returned original, restored
// recording, feedback transition, feedback-owned end, and last the ordinary delivery. Each branch
// returns, so one text takes exactly one path. Moving a check changes who receives the text when
// two conditions hold together.
void DictationEnding::deliverFinalTranscript(const std::string& text, const DictationAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  // The host keeps the text until the returned original has been dealt with. Neither history nor
  // insertion sees it here.
  if (host_.returnedOriginalClosing()) {
    host_.keepReturnedOriginalFinal(text);
    log("[FeedbackCapture] action=original_onTranscript_deferred recordingPreserved=true");
    return;
  }
  if (host_.restoredDurableRecovery()) {
    // A recording restored from an interrupted run never goes into
    // whatever field happens to be focused now.
    rememberHistory(text, Reason::completed, Disposition::insertable);
    host_.showHistory(text, host_.transcriptAnchor());
    log("[DurableRecovery] phase=delivered insertion=false restoredRecording=true");
    // A second restored recording replaces the follow-up of the first, so an earlier timer that is
    // still pending does not also ask for the next recovery.
    cancelTask(restoredRecoveryFollowUp_);
    TaskHandle task;
    restoredRecoveryFollowUp_ = task;
    std::weak_ptr<DictationEnding*> weak = lifetime_;
    scheduler_.schedule(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kRestoredRecoveryFollowUpSeconds)),
        mainThread_,
        [weak, task] {
          auto self = weak.lock();
          // Both tests are needed: the object may be gone, or a newer delivery may have cancelled
          // this follow-up. The slot is emptied before the host is called, so a follow-up stored
          // during that call is not wiped afterwards.
          if (!self || task.isCancelled()) return;
          (*self)->restoredRecoveryFollowUp_.reset();
          (*self)->host_.restorePendingRecovery();
        },
        platform::TimerClock::continuous);
    return;
  }
  recordCompletionPresentation("provider_final", std::nullopt, "terminal_callback");
  if (auto practice = host_.onboardingPractice()) {
    log("[OnboardingFlow] flow=" + practice->flowID + " exercise=" +
        (practice->exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal") +
        " stage=authenticated_transcription_complete");
  }
  const Transition transition = host_.feedbackTransition();
  // The original recording was being finished to make room for feedback. Its text travels along
  // with the feedback recording instead of being inserted.
  if (transition == Transition::finalizingOriginal) {
    host_.beginDedicatedFeedbackRecording(std::optional<std::string>(text));
    return;
  }
  // The user backed out of feedback, so the original recording goes on with the text it had so
  // far.
  if (transition == Transition::cancellingFeedbackEntry) {
    host_.resumeOriginalAfterCancelledEntry(std::optional<std::string>(text));
    return;
  }
  // Asked before terminalTranscript, so the answer describes the session as it stood before its
  // boundary was closed.
  const bool feedbackOwnsEnd = host_.feedbackOwnsEnd();
  // Read once: the session closes its boundary when asked.
  std::string deliverable = host_.terminalTranscript(text);
  if (feedbackOwnsEnd) {
    // What is stored is the original dictation's text as the host holds it, not the deliverable,
    // which may contain spoken feedback. This branch inserts nothing.
    rememberHistory(host_.feedbackOriginalTranscript(), Reason::closed, Disposition::insertable);
    log("[FeedbackDictation] action=terminal_original_preserved feedbackExcluded=true insertion=false "
        "storage=session_memory",
        DiagnosticLevel::warning);
    transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
    transcript_.clearContinuation();
    host_.clearModeOwnedRecordingExit();
    host_.showFinalTranscript(std::string());
    host_.finishHistoryOnlyAnalytics();
    finishRecoveryOnlyRecording("stored_original_during_feedback_terminal", attempt.id());
    return;
  }
  if (transcript_.historyVisible()) {
    const auto selected = transcript_.history().selected();
    // The page on screen stands in only for a recording that heard no
    // words; words just spoken are never dropped for an older text.
    if (selected && selected->disposition == Disposition::insertable && !hasWords(deliverable)) {
      // If the selected page reads "see you at noon" and the recording gave just a space, the
      // page's text is delivered. If the recording gave "ok", then "ok" is delivered. The
      // replacement also goes through the history call below, like spoken text.
      deliverable = selected->transcript;
    }
  }
  if (transcript_.completionAction() != DevelopmentBubbleCompletionAction::historyOnly) {
    // History is written before the insertion begins, so a paste that fails later does not take
    // the text with it.
    rememberHistory(deliverable, Reason::completed, Disposition::insertable);
    host_.showFinalTranscript(deliverable);
    transcript_.clearContinuation();
    insertTranscript(deliverable, TranscriptInsertionSource::liveDictation, attempt);
    return;
  }
  // A history-only ending stores the text with the closed reason and skips the insertion.
  rememberHistory(deliverable, Reason::closed, Disposition::insertable);
  host_.finishHistoryOnlyAnalytics();
  // Reset after the branch above has read it. Left at historyOnly, it would send the next final
  // transcript down this path too, unless something set it anew.
  transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
  transcript_.clearContinuation();
  finishRecoveryOnlyRecording("stored_in_session_history", attempt.id());
  host_.dictationCompleted();
}

// Shows the retry or discard offer without ending the attempt: neither the pending recording nor
// the workflow is cleared here, because the user's choice still needs them.
void DictationEnding::presentRecoveryAvailable(const std::string& message, const DictationAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (host_.returnedOriginalClosing()) {
    host_.keepReturnedOriginalRecovery(message);
    log("[FeedbackCapture] action=original_onRecoveryAvailable_deferred recordingPreserved=true");
    return;
  }
  if (host_.feedbackMenuPresented()) {
    const bool original = host_.feedbackTransition() == Transition::finalizingOriginal;
    // The flag tells the host which recording the held offer belongs to, the original being
    // finalized or another one. It is worked out now because the transition can change before the
    // offer is shown.
    host_.deferRecoveryOffer(message, original);
    log(std::string("[FeedbackRecovery] action=retry_discard_deferred original=") + boolText(original));
    return;
  }
  // The kept recording is the user's to retry or discard, and the offer's
  // words send them to the speech bubble for it: the bubble shows the offer
  // with both buttons instead of going away.
  const platform::Point anchor = host_.transcriptAnchor();
  // Stored only after both deferrals are ruled out, so it holds words that were really presented.
  // presentRecoveryOfferAgain relies on this when it tests for an empty string.
  recoveryOffer_ = message;
  host_.hideControlBubble();
  host_.showRecoveryOffer(message, anchor);
  recordCompletionPresentation("recovery_presented", std::nullopt, "intentional_reappearance");
  // The completion action is read but not reset, so a later retry still knows that the text was
  // meant for history alone.
  if (transcript_.completionAction() == DevelopmentBubbleCompletionAction::historyOnly) {
    log("[TranscriptHistory] action=encrypted_recovery_preserved partialStored=false retryIntent=history_only");
  }
  log(std::string("[App] transcription recovery available targetPreserved=") +
      boolText(host_.destination().has_value()) +
      " opaqueTargetPreserved=" + boolText(host_.opaqueIBeamTarget().has_value()) +
      " sendIntentPreserved=" + boolText(host_.sendIntentPending()) +
      " surface=speech_bubble primaryVisible=" + boolText(host_.controlBubbleVisible()) +
      " message=" + message);
  playErrorSound("empty_transcript_recovery_available", attempt.id());
  // The offer's own words replace the general notice of the sound.
  host_.recordNotice(message);
}

void DictationEnding::presentRecoveryOfferAgain() {
  RZ_ASSERT_MAIN_THREAD();
  // An offer held behind the feedback menu was never shown: the general
  // words stand in for it.
  const std::string message =
      recoveryOffer_.empty() ? UserFacingFailure(UserFacingFailure::recordingSavedRetryOrDiscard).rawValue()
                             : recoveryOffer_;
  // The anchor is asked for anew, since the bubble may have moved since the first offer. There is
  // no second sound or notice.
  host_.showRecoveryOffer(message, host_.transcriptAnchor());
}

void DictationEnding::presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (host_.returnedOriginalClosing()) return;
  if (host_.feedbackMenuPresented()) {
    log("[FeedbackRecovery] action=automatic_presentation_deferred attempt=" + std::to_string(attempt.number));
    return;
  }
  // Taken while the control bubble is still in place; the bubble is hidden on the next line.
  const platform::Point anchor = host_.transcriptAnchor();
  host_.hideControlBubble();
  host_.showRecoveryAttempt(attempt, anchor);
  // The stage has its own name, so the log can tell an automatic attempt from an offer that waits
  // for the user.
  recordCompletionPresentation("automatic_recovery_presented", std::nullopt, "intentional_reappearance");
  log("[RecoveryPresentation] action=automatic_attempt attempt=" + std::to_string(attempt.number) +
      " limit=" + std::to_string(AutomaticRecoveryAttempt::kMaximumAttempts) +
      " activeSurface=speech_bubble primaryVisible=" + boolText(host_.controlBubbleVisible()));
}

void DictationEnding::handleDictationFailure(const std::string& message, const DictationAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (host_.returnedOriginalClosing()) {
    log("[FeedbackCapture] action=original_onFailure_deferred recordingPreserved=true");
    return;
  }
  // Read before the clearing below, and used twice: to skip the feedback branches and to choose
  // the final presentation. A refused build goes straight to the general cleanup, whatever the
  // feedback transition is.
  const bool requiresUpdate = host_.failureRequiresAppUpdate();
  if (!requiresUpdate) {
    switch (host_.feedbackTransition()) {
      case Transition::finalizingOriginal:
        // An empty optional says that the original produced no text. The feedback recording still
        // begins, so this failure does not cost the user the feedback they asked for.
        host_.beginDedicatedFeedbackRecording(std::optional<std::string>());
        return;
      case Transition::cancellingFeedbackEntry:
        host_.resumeOriginalAfterCancelledEntry(std::optional<std::string>());
        return;
      case Transition::startingFeedback:
        // With the menu open, the feedback mode is kept across the failed recording and no error
        // is shown. The method returns before the attempt is marked as failed.
        if (host_.feedbackMenuPresented()) {
          host_.retainFeedbackModeAcrossBoundary();
          host_.clearModeOwnedRecordingExit();
          log("[FeedbackMenu] action=explanation_failure_deferred closeRetained=true");
          return;
        }
        // The original is restored first, then the break leads on to the ordinary failure handling
        // below.
        host_.restoreOriginalAfterFeedbackStartupFailure();
        break;
      default:
        break;
    }
  }
  // Captured before the action is reset a few lines below, because the capture policy needs the
  // user's original intent.
  const bool historyOnly = transcript_.completionAction() == DevelopmentBubbleCompletionAction::historyOnly;
  // The policy gets the text of earlier parts and the provider's current text, and chooses what to
  // keep and under which reason. While a history page is shown, the earlier part is passed as
  // empty.
  const auto capture = ProductTranscriptFailureHistoryPolicy::capture(
      transcript_.historyVisible() ? std::string() : transcript_.continuationPrefix(),
      transcript_.currentProviderTranscript(), historyOnly);
  rememberHistory(capture.transcript, capture.reason, Disposition::insertable);
  transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
  // The dictation is marked as failed first, then the pending recording, the bubble and the
  // interaction state are cleared. The workflow is ended after that, once the outcome is in the
  // log.
  host_.failDictation(std::string("audio_or_transcription"));
  host_.clearPendingRecording();
  host_.setControlBubbleIdle();
  host_.clearInteractionState();
  log("[App] dictation ended without insertion: " + message);
  log("[DictationOutcome] id=" + attempt.id() +
          " outcome=failed stage=audio_or_transcription recoverable=false",
      DiagnosticLevel::warning);
  host_.endWorkflow(attempt.id(), std::string("audio_or_transcription_failed"));
  if (!requiresUpdate) {
    // No attempt is passed, so the sound's log line reads attempt=none; the outcome line above
    // already carries the identifier.
    playErrorSound("dictation_failure", std::nullopt);
    host_.presentDictationError(message);
    return;
  }
  // The service refused this build: the settings surface explains it, no
  // sound and no error card.
  host_.hideSpeechBubble();
  host_.requireAppUpdate();
  log("[AppUpdateRequired] phase=presented settingsNotice=true surface=settings");
}

void DictationEnding::rememberHistory(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
                                      DevelopmentTranscriptHistoryDisposition disposition) {
  RZ_ASSERT_MAIN_THREAD();
  const size_t before = transcript_.history().entries.size();
  // The presentation may decline an entry. In that case no stored line is logged, and the caller
  // goes on as before.
  if (!transcript_.rememberHistoryEntry(transcript, reason, disposition)) return;
  const size_t count = transcript_.history().entries.size();
  // Growth by one means nothing was dropped: from 4 entries to 5 gives 4 + 1 - 5 = 0. A count that
  // stays at 20 gives 20 + 1 - 20 = 1. The unsigned arithmetic depends on one call adding no more
  // than one entry.
  const size_t evicted = before + 1 - count;
  log(std::string("[TranscriptHistory] action=stored reason=") + rawText(reason) + " count=" + std::to_string(count) +
      " evicted=" + std::to_string(evicted) + " storage=encrypted_local");
}

// Live dictation continues the trace that the host already keeps, which may be null. For other
// sources a new trace is built and given a start and a terminal event, so that it has a beginning
// before delivery is requested.
std::shared_ptr<DictationFeedbackTrace> DictationEnding::deliveryTrace(const std::string& text,
                                                                       TranscriptInsertionSource source) {
  if (source == TranscriptInsertionSource::liveDictation) {
    return host_.liveFeedbackTrace();
  }
  auto trace = std::make_shared<DictationFeedbackTrace>(kRecoveryTraceBytes, nullptr);
  trace->append("recording_started", {});
  trace->append("terminal_callback", {{"text", text}});
  return trace;
}

// Tries the outcomes in order: no words, opaque target, missing destination, saved field. Callers
// store the text in history themselves, since nothing here does.
void DictationEnding::insertTranscript(const std::string& text, TranscriptInsertionSource source,
                                       const DictationAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (!hasWords(text)) {
    log("[RecordingDestination] phase=empty_completion insertion=false submission=false");
    host_.finishHistoryOnlyAnalytics();
    host_.hideControlBubble();
    host_.hideSpeechBubble();
    finishRecoveryOnlyRecording("empty_completed_draft", attempt.id());
    // Only a live dictation reports completion. Inserting a recovered text must not count as
    // another finished dictation.
    if (source == TranscriptInsertionSource::liveDictation) host_.dictationCompleted();
    return;
  }
  // Practice is attached to live dictation alone, so inserting an older text cannot pass for an
  // onboarding exercise.
  const std::optional<OnboardingPracticeAttempt> practice =
      source == TranscriptInsertionSource::liveDictation
          ? host_.onboardingPractice()
          : std::nullopt;
  // A reference into the attempt, which must stay alive for the whole call. The posted paste
  // receives its own copy of the identifier.
  const std::string& attemptID = attempt.id();
  auto trace = deliveryTrace(text, source);
  // Kept under the attempt's identifier before delivery starts, so that later steps can find the
  // trace. A null trace is passed on as well, and the append below tests for it.
  transcript_.keepDeliveryTrace(attemptID, trace);
  if (trace) trace->append("delivery_requested", {{"text", text}, {"request", attemptID}});

  // An opaque target comes before an editable destination: when the host reports both, the saved
  // field is not used.
  if (auto opaque = host_.opaqueIBeamTarget()) {
    if (transaction_) transaction_->insertIntoOpaqueIBeam(text, *opaque, attemptID);
    return;
  }
  const auto destination = host_.destination();
  if (!destination) {
    // The text is made recoverable before the failure is announced, so it is already available
    // when the user hears the sound. This branch starts no paste.
    transcript_.setRecoverableTranscript(text);
    log("[RecordingDestination] stage=final action=preserve reason=destination_missing", DiagnosticLevel::warning);
    playErrorSound("insertion_target_missing", attemptID);
    host_.failDictation(std::string("insertion_target"));
    host_.recordLastDictationOutcome(source, attemptID, std::string("destination_missing"));
    finishRecoveryOnlyRecording("destination_missing", attemptID);
    return;
  }
  // Insertion from another source leaves the last-dictation record untouched, so it still
  // describes the last live one and its field.
  if (source == TranscriptInsertionSource::liveDictation) {
    host_.rememberLastDictation(attemptID, text, destination->target);
  }
  // Set before the paste starts. The paste runs later and can fail or be cancelled, and the text
  // must be recoverable in either case.
  transcript_.setRecoverableTranscript(text);
  // The destination is copied into the paste now, so a change of the host's destination before the
  // posted work runs does not redirect the text.
  startPaste(SavedFieldPaste{text, destination->target, destination->capturedProcessIdentifier,
                             destination->windowIdentity, destination->activationSelection,
                             destination->windowServerIdentity, attemptID, source, practice});
}

void DictationEnding::startPaste(SavedFieldPaste paste) {
  TaskHandle task;
  // The handle is stored before the work is posted, so a cancellation that arrives in between
  // reaches this task and is seen when the closure starts.
  insertion_.setPasteInsertionTask(task);
  std::weak_ptr<DictationEnding*> weak = lifetime_;
  mainThread_.post([weak, task, paste = std::move(paste)] {
    auto self = weak.lock();
    if (!self) return;
    DictationEnding& ending = **self;
    // Only the task still stored may clear the slot; a newer paste owns it.
    auto clearIfCurrent = [weak, task] {
      // The weak reference is locked again on each call, because the transaction can call this
      // long after the posted closure has returned. If paste B was stored while A was running, A
      // finds a handle other than its own and leaves B's in place.
      auto self = weak.lock();
      if (!self) return;
      InsertionFlow& insertion = (*self)->insertion_;
      if (insertion.pasteInsertionTask() && *insertion.pasteInsertionTask() == task) {
        insertion.setPasteInsertionTask(std::nullopt);
      }
    };
    // Both cases end without a paste, but the slot still has to be freed; otherwise the insertion
    // flow would go on showing a paste in progress.
    if (task.isCancelled() || !ending.transaction_) {
      clearIfCurrent();
      return;
    }
    // The slot stays taken until the transaction calls clearIfCurrent, so the stored handle covers
    // the paste itself and not just its start.
    ending.transaction_->insertIntoSavedField(paste, clearIfCurrent);
  });
}

// Records the notice that belongs to the reason, then sounds the beep. A caller with more exact
// words must record them after this call, or the general sentence replaces them.
void DictationEnding::playErrorSound(const std::string& reason, const std::optional<std::string>& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  log("[Beep] reason=" + reason + " attempt=" + attemptID.value_or("none"), DiagnosticLevel::warning);
  host_.recordNotice(userFacingMessage(reason));
  host_.beep();
}

// Common ending for recordings that start no paste: the recording, bubble and interaction state
// are cleared before the workflow is closed with the outcome. Without an attempt identifier the
// clearing still happens, but no workflow is ended.
void DictationEnding::finishRecoveryOnlyRecording(const std::string& outcome,
                                                  const std::optional<std::string>& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  host_.clearPendingRecording();
  host_.setControlBubbleIdle();
  host_.clearInteractionState();
  if (attemptID) host_.endWorkflow(*attemptID, outcome);
}

void DictationEnding::recordCompletionPresentation(const std::string& stage,
                                                   const std::optional<CompletionPresentationObservation>& observation,
                                                   const std::string& result) {
  RZ_ASSERT_MAIN_THREAD();
  // An observation given by the caller takes precedence over the one stored in the presentation.
  // If neither exists, no completion was requested and nothing is logged.
  const auto& used = observation ? observation : transcript_.completionPresentationObservation();
  if (!used) return;
  const double now = host_.systemUptime();
  // Uptime is in seconds and the log wants milliseconds: a request at 100.25 seen at 101.5 gives
  // 1250. A request time later than now is logged as 0 rather than as a negative number.
  const int64_t elapsedMs = std::max<int64_t>(0, static_cast<int64_t>((now - used->requestedAt) * 1000.0));
  // Compared with the session stored at the request, this shows whether the logged stage still
  // belongs to the provider session in use or arrived after a newer one began.
  const uint64_t current = host_.currentProviderSession();
  const auto phase = host_.speechBubblePhase();
  log("[CompletionPresentation] id=" + used->id + " stage=" + stage + " action=" + completionWord(used->action) +
      " providerSession=" + std::to_string(used->providerSessionID) +
      " providerSessionCurrent=" + boolText(used->providerSessionID == current) +
      " elapsedMs=" + std::to_string(elapsedMs) + " primaryVisible=" + boolText(host_.controlBubbleVisible()) +
      " transcriptVisible=" + boolText(host_.speechBubbleVisible()) +
      " transcriptPhase=" + phase.value_or("unavailable") + " result=" + result);
}

}  // namespace rz
