#include "coordination/DictationEnding.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <type_traits>

#include "coordination/InsertionFlow.h"
#include "coordination/OptionalHooks.h"
#include "foundation/Diagnostics.h"
#include "services/ProductUsageAnalytics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/random.h"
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

DictationEnding::DictationEnding(TranscriptPresentation& transcript, InsertionFlow& insertion,
                                 std::shared_ptr<TranscriptInsertionTransaction> transaction,
                                 ProductDictationAnalytics& analytics, Hooks hooks)
    : transcript_(transcript),
      insertion_(insertion),
      transaction_(std::move(transaction)),
      analytics_(analytics),
      hooks_(std::move(hooks)) {}

DictationEnding::~DictationEnding() { cancelTask(restoredRecoveryFollowUp_); }

std::string DictationEnding::userFacingMessage(const std::string& reason) {
  if (reason == "empty_transcript_recovery_available") {
    return "No words were recognized. Use Retry or Discard in the speech bubble.";
  }
  if (reason == "dictation_failure") return "Something went wrong with dictation. Please try again.";
  return "The last dictation action could not be completed.";
}

void DictationEnding::deliverFinalTranscript(const std::string& text) {
  RZ_ASSERT_MAIN_THREAD();
  if (askOr(hooks_.returnedOriginalClosing, false)) {
    callHook(hooks_.keepReturnedOriginalFinal, text);
    log("[FeedbackCapture] action=original_onTranscript_deferred recordingPreserved=true");
    return;
  }
  if (askOr(hooks_.restoredDurableRecovery, false)) {
    // A recording restored from an interrupted run never goes into
    // whatever field happens to be focused now.
    rememberHistory(text, Reason::completed, Disposition::insertable);
    callHook(hooks_.showHistory, text, askOr(hooks_.transcriptAnchor, platform::Point{}));
    log("[DurableRecovery] phase=delivered insertion=false restoredRecording=true");
    cancelTask(restoredRecoveryFollowUp_);
    TaskHandle task;
    restoredRecoveryFollowUp_ = task;
    std::weak_ptr<DictationEnding*> weak = lifetime_;
    platform::Runtime::scheduler().schedule(
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kRestoredRecoveryFollowUpSeconds)),
        platform::MainLoop::shared(),
        [weak, task] {
          auto self = weak.lock();
          if (!self || task.isCancelled()) return;
          (*self)->restoredRecoveryFollowUp_.reset();
          callHook((*self)->hooks_.restorePendingRecovery);
        },
        platform::TimerClock::continuous);
    return;
  }
  recordCompletionPresentation("provider_final", std::nullopt, "terminal_callback");
  if (auto practice = askOr(hooks_.onboardingPractice, std::optional<OnboardingPracticeAttempt>{})) {
    log("[OnboardingFlow] flow=" + practice->flowID + " exercise=" +
        (practice->exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal") +
        " stage=authenticated_transcription_complete");
  }
  const Transition transition = askOr(hooks_.feedbackTransition, Transition::none);
  if (transition == Transition::finalizingOriginal) {
    callHook(hooks_.beginDedicatedFeedbackRecording, std::optional<std::string>(text));
    return;
  }
  if (transition == Transition::cancellingFeedbackEntry) {
    callHook(hooks_.resumeOriginalAfterCancelledEntry, std::optional<std::string>(text));
    return;
  }
  const bool feedbackOwnsEnd = askOr(hooks_.feedbackOwnsEnd, false);
  // Read once: the session closes its boundary when asked.
  std::string deliverable = hooks_.terminalTranscript ? hooks_.terminalTranscript(text) : text;
  if (feedbackOwnsEnd) {
    rememberHistory(askOr(hooks_.feedbackOriginalTranscript, std::string()), Reason::closed, Disposition::insertable);
    callHook(hooks_.markTerminalOriginalPreserved);
    log("[FeedbackDictation] action=terminal_original_preserved feedbackExcluded=true insertion=false "
        "storage=session_memory",
        DiagnosticLevel::warning);
    transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
    transcript_.clearContinuation();
    callHook(hooks_.clearModeOwnedRecordingExit);
    callHook(hooks_.showFinalTranscript, std::string());
    analytics_.discardDictation(ProductDictationAnalytics::now());
    finishRecoveryOnlyRecording("stored_original_during_feedback_terminal");
    return;
  }
  if (transcript_.historyVisible()) {
    const auto selected = transcript_.history().selected();
    if (selected && selected->disposition == Disposition::insertable) {
      // The live text is kept before the older entry replaces it, so the
      // words just spoken are never dropped.
      rememberHistory(deliverable, Reason::completed, Disposition::insertable);
      deliverable = selected->transcript;
    }
  }
  if (transcript_.completionAction() != DevelopmentBubbleCompletionAction::historyOnly) {
    rememberHistory(deliverable, Reason::completed, Disposition::insertable);
    callHook(hooks_.showFinalTranscript, deliverable);
    transcript_.clearContinuation();
    insertTranscript(deliverable, TranscriptInsertionSource::liveDictation);
    return;
  }
  rememberHistory(deliverable, Reason::closed, Disposition::insertable);
  analytics_.discardDictation(ProductDictationAnalytics::now());
  transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
  transcript_.clearContinuation();
  finishRecoveryOnlyRecording("stored_in_session_history");
  callHook(hooks_.dictationCompleted);
}

void DictationEnding::presentRecoveryAvailable(const std::string& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (askOr(hooks_.returnedOriginalClosing, false)) {
    callHook(hooks_.keepReturnedOriginalRecovery, message);
    log("[FeedbackCapture] action=original_onRecoveryAvailable_deferred recordingPreserved=true");
    return;
  }
  if (askOr(hooks_.feedbackMenuPresented, false)) {
    const bool original = askOr(hooks_.feedbackTransition, Transition::none) == Transition::finalizingOriginal;
    callHook(hooks_.deferRecoveryOffer, message, original);
    log(std::string("[FeedbackRecovery] action=retry_discard_deferred original=") + boolText(original));
    return;
  }
  callHook(hooks_.hideControlBubble);
  callHook(hooks_.hideSpeechBubble);
  recordCompletionPresentation("recovery_presented", std::nullopt, "intentional_reappearance");
  if (transcript_.completionAction() == DevelopmentBubbleCompletionAction::historyOnly) {
    log("[TranscriptHistory] action=encrypted_recovery_preserved partialStored=false retryIntent=history_only");
  }
  log(std::string("[App] transcription recovery available targetPreserved=") +
      boolText(askOr(hooks_.destination, std::optional<EditableDestination>{}).has_value()) +
      " opaqueTargetPreserved=" + boolText(askOr(hooks_.opaqueIBeamTarget, std::optional<OpaqueIBeamTarget>{}).has_value()) +
      " sendIntentPreserved=" + boolText(askOr(hooks_.sendIntentPending, false)) +
      " surface=speech_bubble primaryVisible=" + boolText(askOr(hooks_.controlBubbleVisible, false)) +
      " message=" + message);
  playErrorSound("empty_transcript_recovery_available", insertion_.pendingInsertionAttemptID());
  // The offer's own words replace the general notice of the sound.
  callHook(hooks_.recordNotice, message);
}

void DictationEnding::presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (askOr(hooks_.returnedOriginalClosing, false)) return;
  if (askOr(hooks_.feedbackMenuPresented, false)) {
    log("[FeedbackRecovery] action=automatic_presentation_deferred attempt=" + std::to_string(attempt.number));
    return;
  }
  const platform::Point anchor = askOr(hooks_.transcriptAnchor, platform::Point{});
  callHook(hooks_.hideControlBubble);
  if (hooks_.showRecoveryAttempt) hooks_.showRecoveryAttempt(attempt, anchor);
  recordCompletionPresentation("automatic_recovery_presented", std::nullopt, "intentional_reappearance");
  log("[RecoveryPresentation] action=automatic_attempt attempt=" + std::to_string(attempt.number) +
      " limit=" + std::to_string(AutomaticRecoveryAttempt::kMaximumAttempts) +
      " activeSurface=speech_bubble primaryVisible=" + boolText(askOr(hooks_.controlBubbleVisible, false)));
}

void DictationEnding::handleDictationFailure(const std::string& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (askOr(hooks_.returnedOriginalClosing, false)) {
    log("[FeedbackCapture] action=original_onFailure_deferred recordingPreserved=true");
    return;
  }
  const bool requiresUpdate = askOr(hooks_.failureRequiresAppUpdate, false);
  if (!requiresUpdate) {
    switch (askOr(hooks_.feedbackTransition, Transition::none)) {
      case Transition::finalizingOriginal:
        callHook(hooks_.beginDedicatedFeedbackRecording, std::optional<std::string>());
        return;
      case Transition::cancellingFeedbackEntry:
        callHook(hooks_.resumeOriginalAfterCancelledEntry, std::optional<std::string>());
        return;
      case Transition::startingFeedback:
        if (askOr(hooks_.feedbackMenuPresented, false)) {
          callHook(hooks_.retainFeedbackModeAcrossBoundary);
          callHook(hooks_.clearModeOwnedRecordingExit);
          log("[FeedbackMenu] action=explanation_failure_deferred closeRetained=true");
          return;
        }
        callHook(hooks_.restoreOriginalAfterFeedbackStartupFailure);
        break;
      default:
        break;
    }
  }
  const bool historyOnly = transcript_.completionAction() == DevelopmentBubbleCompletionAction::historyOnly;
  const auto capture = ProductTranscriptFailureHistoryPolicy::capture(
      transcript_.historyVisible() ? std::string() : transcript_.continuationPrefix(),
      transcript_.currentProviderTranscript(), historyOnly);
  rememberHistory(capture.transcript, capture.reason, Disposition::insertable);
  transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
  const std::optional<std::string> attemptID = insertion_.pendingInsertionAttemptID();
  analytics_.failDictation("audio_or_transcription", ProductDictationAnalytics::now());
  callHook(hooks_.clearPendingRecording);
  insertion_.setPendingInsertionAttemptID(std::nullopt);
  callHook(hooks_.setControlBubbleIdle);
  callHook(hooks_.clearInteractionState);
  log("[App] dictation ended without insertion: " + message);
  log("[DictationOutcome] id=" + attemptID.value_or("unknown") +
          " outcome=failed stage=audio_or_transcription recoverable=false",
      DiagnosticLevel::warning);
  if (attemptID) callHook(hooks_.endWorkflow, *attemptID, std::string("audio_or_transcription_failed"));
  if (!requiresUpdate) {
    playErrorSound("dictation_failure", std::nullopt);
    callHook(hooks_.presentDictationError, message);
    return;
  }
  // The service refused this build: the settings surface explains it, no
  // sound and no error card.
  callHook(hooks_.hideSpeechBubble);
  callHook(hooks_.requireAppUpdate);
  log("[AppUpdateRequired] phase=presented settingsNotice=true surface=settings");
}

void DictationEnding::rememberHistory(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
                                      DevelopmentTranscriptHistoryDisposition disposition) {
  RZ_ASSERT_MAIN_THREAD();
  const size_t before = transcript_.history().entries.size();
  if (!transcript_.rememberHistoryEntry(transcript, reason, disposition)) return;
  const size_t count = transcript_.history().entries.size();
  const size_t evicted = before + 1 - count;
  log(std::string("[TranscriptHistory] action=stored reason=") + rawText(reason) + " count=" + std::to_string(count) +
      " evicted=" + std::to_string(evicted) + " storage=encrypted_local");
}

std::string DictationEnding::insertionAttemptID() const {
  if (insertion_.pendingInsertionAttemptID()) return *insertion_.pendingInsertionAttemptID();
  return platform::makeUUID().substr(0, 8);
}

std::shared_ptr<DictationFeedbackTrace> DictationEnding::deliveryTrace(const std::string& text,
                                                                       TranscriptInsertionSource source) {
  if (source == TranscriptInsertionSource::liveDictation) {
    return askOr(hooks_.liveFeedbackTrace, std::shared_ptr<DictationFeedbackTrace>());
  }
  auto trace = std::make_shared<DictationFeedbackTrace>(kRecoveryTraceBytes, nullptr);
  trace->append("recording_started", {});
  trace->append("terminal_callback", {{"text", text}});
  return trace;
}

void DictationEnding::insertTranscript(const std::string& text, TranscriptInsertionSource source) {
  RZ_ASSERT_MAIN_THREAD();
  if (!hasWords(text)) {
    log("[RecordingDestination] phase=empty_completion insertion=false submission=false");
    analytics_.discardDictation(ProductDictationAnalytics::now());
    callHook(hooks_.hideControlBubble);
    callHook(hooks_.hideSpeechBubble);
    finishRecoveryOnlyRecording("empty_completed_draft");
    if (source == TranscriptInsertionSource::liveDictation) callHook(hooks_.dictationCompleted);
    return;
  }
  const std::optional<OnboardingPracticeAttempt> practice =
      source == TranscriptInsertionSource::liveDictation
          ? askOr(hooks_.onboardingPractice, std::optional<OnboardingPracticeAttempt>{})
          : std::nullopt;
  const std::string attemptID = insertionAttemptID();
  auto trace = deliveryTrace(text, source);
  transcript_.keepDeliveryTrace(attemptID, trace);
  if (trace) trace->append("delivery_requested", {{"text", text}, {"request", attemptID}});

  if (auto opaque = askOr(hooks_.opaqueIBeamTarget, std::optional<OpaqueIBeamTarget>{})) {
    if (transaction_) transaction_->insertIntoOpaqueIBeam(text, *opaque, attemptID, source);
    return;
  }
  const auto destination = askOr(hooks_.destination, std::optional<EditableDestination>{});
  if (!destination) {
    transcript_.setRecoverableTranscript(text);
    log("[RecordingDestination] stage=final action=preserve reason=destination_missing", DiagnosticLevel::warning);
    playErrorSound("insertion_target_missing", attemptID);
    analytics_.failDictation("insertion_target", ProductDictationAnalytics::now());
    callHook(hooks_.recordLastDictationOutcome, source, attemptID, std::string("destination_missing"));
    finishRecoveryOnlyRecording("destination_missing");
    return;
  }
  if (source == TranscriptInsertionSource::liveDictation) {
    callHook(hooks_.rememberLastDictation, attemptID, text, destination->target);
  }
  transcript_.setRecoverableTranscript(text);
  startPaste(SavedFieldPaste{text, destination->target, destination->capturedProcessIdentifier,
                             destination->windowIdentity, destination->activationSelection,
                             destination->windowServerIdentity, attemptID, source, practice});
}

void DictationEnding::startPaste(SavedFieldPaste paste) {
  TaskHandle task;
  insertion_.setPasteInsertionTask(task);
  std::weak_ptr<DictationEnding*> weak = lifetime_;
  platform::MainLoop::shared().post([weak, task, paste = std::move(paste)] {
    auto self = weak.lock();
    if (!self) return;
    DictationEnding& ending = **self;
    // Only the task still stored may clear the slot; a newer paste owns it.
    auto clearIfCurrent = [weak, task] {
      auto self = weak.lock();
      if (!self) return;
      InsertionFlow& insertion = (*self)->insertion_;
      if (insertion.pasteInsertionTask() && *insertion.pasteInsertionTask() == task) {
        insertion.setPasteInsertionTask(std::nullopt);
      }
    };
    if (task.isCancelled() || !ending.transaction_) {
      clearIfCurrent();
      return;
    }
    ending.transaction_->insertIntoSavedField(paste, clearIfCurrent);
  });
}

void DictationEnding::playErrorSound(const std::string& reason, const std::optional<std::string>& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  log("[Beep] reason=" + reason + " attempt=" + attemptID.value_or("none"), DiagnosticLevel::warning);
  callHook(hooks_.recordNotice, userFacingMessage(reason));
  callHook(hooks_.beep);
}

void DictationEnding::finishRecoveryOnlyRecording(const std::string& outcome) {
  RZ_ASSERT_MAIN_THREAD();
  const std::optional<std::string> attemptID = insertion_.pendingInsertionAttemptID();
  callHook(hooks_.clearPendingRecording);
  insertion_.setPendingInsertionAttemptID(std::nullopt);
  callHook(hooks_.setControlBubbleIdle);
  callHook(hooks_.clearInteractionState);
  if (attemptID) callHook(hooks_.endWorkflow, *attemptID, outcome);
}

void DictationEnding::recordCompletionPresentation(const std::string& stage,
                                                   const std::optional<CompletionPresentationObservation>& observation,
                                                   const std::string& result) {
  RZ_ASSERT_MAIN_THREAD();
  const auto& used = observation ? observation : transcript_.completionPresentationObservation();
  if (!used) return;
  const double now = askOr(hooks_.systemUptime, platform::Runtime::clock().systemUptimeSeconds());
  const int64_t elapsedMs = std::max<int64_t>(0, static_cast<int64_t>((now - used->requestedAt) * 1000.0));
  const uint64_t current = askOr(hooks_.currentProviderSession, uint64_t{0});
  const auto phase = askOr(hooks_.speechBubblePhase, std::optional<std::string>{});
  log("[CompletionPresentation] id=" + used->id + " stage=" + stage + " action=" + completionWord(used->action) +
      " providerSession=" + std::to_string(used->providerSessionID) +
      " providerSessionCurrent=" + boolText(used->providerSessionID == current) +
      " elapsedMs=" + std::to_string(elapsedMs) + " primaryVisible=" + boolText(askOr(hooks_.controlBubbleVisible, false)) +
      " transcriptVisible=" + boolText(askOr(hooks_.speechBubbleVisible, false)) +
      " transcriptPhase=" + phase.value_or("unavailable") + " result=" + result);
}

}  // namespace rz
