#include "coordination/DictationEnding.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <type_traits>

#include "coordination/InsertionFlow.h"
#include "foundation/Diagnostics.h"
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

template <typename R>
R ask(const std::function<R()>& hook, std::type_identity_t<R> fallback) {
  return hook ? hook() : fallback;
}

template <typename... Args>
void call(const std::function<void(Args...)>& hook, std::type_identity_t<Args>... args) {
  if (hook) hook(args...);
}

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
                                 std::shared_ptr<TranscriptInsertionTransaction> transaction, Hooks hooks)
    : transcript_(transcript), insertion_(insertion), transaction_(std::move(transaction)), hooks_(std::move(hooks)) {}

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
  if (ask(hooks_.returnedOriginalClosing, false)) {
    call(hooks_.keepReturnedOriginalFinal, text);
    log("[FeedbackCapture] action=original_onTranscript_deferred recordingPreserved=true");
    return;
  }
  if (ask(hooks_.restoredDurableRecovery, false)) {
    // A recording restored from an interrupted run never goes into
    // whatever field happens to be focused now.
    rememberHistory(text, Reason::completed, Disposition::insertable);
    call(hooks_.showHistory, text, ask(hooks_.transcriptAnchor, platform::Point{}));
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
          call((*self)->hooks_.restorePendingRecovery);
        },
        platform::TimerClock::continuous);
    return;
  }
  recordCompletionPresentation("provider_final", std::nullopt, "terminal_callback");
  if (auto practice = ask(hooks_.onboardingPractice, std::optional<OnboardingPracticeAttempt>{})) {
    log("[OnboardingFlow] flow=" + practice->flowID + " exercise=" +
        (practice->exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal") +
        " stage=authenticated_transcription_complete");
  }
  const Transition transition = ask(hooks_.feedbackTransition, Transition::none);
  if (transition == Transition::finalizingOriginal) {
    call(hooks_.beginDedicatedFeedbackRecording, std::optional<std::string>(text));
    return;
  }
  if (transition == Transition::cancellingFeedbackEntry) {
    call(hooks_.resumeOriginalAfterCancelledEntry, std::optional<std::string>(text));
    return;
  }
  const bool feedbackOwnsEnd = ask(hooks_.feedbackOwnsEnd, false);
  // Read once: the session closes its boundary when asked.
  std::string deliverable = hooks_.terminalTranscript ? hooks_.terminalTranscript(text) : text;
  if (feedbackOwnsEnd) {
    rememberHistory(ask(hooks_.feedbackOriginalTranscript, std::string()), Reason::closed, Disposition::insertable);
    call(hooks_.markTerminalOriginalPreserved);
    log("[FeedbackDictation] action=terminal_original_preserved feedbackExcluded=true insertion=false "
        "storage=session_memory",
        DiagnosticLevel::warning);
    transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
    transcript_.clearContinuation();
    call(hooks_.clearModeOwnedRecordingExit);
    call(hooks_.showFinalTranscript, std::string());
    call(hooks_.finishHistoryOnlyAnalytics);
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
    call(hooks_.showFinalTranscript, deliverable);
    transcript_.clearContinuation();
    insertTranscript(deliverable, TranscriptInsertionSource::liveDictation);
    return;
  }
  rememberHistory(deliverable, Reason::closed, Disposition::insertable);
  call(hooks_.finishHistoryOnlyAnalytics);
  transcript_.setCompletionAction(DevelopmentBubbleCompletionAction::done);
  transcript_.clearContinuation();
  finishRecoveryOnlyRecording("stored_in_session_history");
  call(hooks_.dictationCompleted);
}

void DictationEnding::presentRecoveryAvailable(const std::string& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (ask(hooks_.returnedOriginalClosing, false)) {
    call(hooks_.keepReturnedOriginalRecovery, message);
    log("[FeedbackCapture] action=original_onRecoveryAvailable_deferred recordingPreserved=true");
    return;
  }
  if (ask(hooks_.feedbackMenuPresented, false)) {
    const bool original = ask(hooks_.feedbackTransition, Transition::none) == Transition::finalizingOriginal;
    call(hooks_.deferRecoveryOffer, message, original);
    log(std::string("[FeedbackRecovery] action=retry_discard_deferred original=") + boolText(original));
    return;
  }
  call(hooks_.hideControlBubble);
  call(hooks_.hideSpeechBubble);
  recordCompletionPresentation("recovery_presented", std::nullopt, "intentional_reappearance");
  if (transcript_.completionAction() == DevelopmentBubbleCompletionAction::historyOnly) {
    log("[TranscriptHistory] action=encrypted_recovery_preserved partialStored=false retryIntent=history_only");
  }
  log(std::string("[App] transcription recovery available targetPreserved=") +
      boolText(ask(hooks_.destination, std::optional<EditableDestination>{}).has_value()) +
      " opaqueTargetPreserved=" + boolText(ask(hooks_.opaqueIBeamTarget, std::optional<OpaqueIBeamTarget>{}).has_value()) +
      " sendIntentPreserved=" + boolText(ask(hooks_.sendIntentPending, false)) +
      " surface=speech_bubble primaryVisible=" + boolText(ask(hooks_.controlBubbleVisible, false)) +
      " message=" + message);
  playErrorSound("empty_transcript_recovery_available", insertion_.pendingInsertionAttemptID());
  // The offer's own words replace the general notice of the sound.
  call(hooks_.recordNotice, message);
}

void DictationEnding::presentAutomaticRecoveryAttempt(const AutomaticRecoveryAttempt& attempt) {
  RZ_ASSERT_MAIN_THREAD();
  if (ask(hooks_.returnedOriginalClosing, false)) return;
  if (ask(hooks_.feedbackMenuPresented, false)) {
    log("[FeedbackRecovery] action=automatic_presentation_deferred attempt=" + std::to_string(attempt.number));
    return;
  }
  const platform::Point anchor = ask(hooks_.transcriptAnchor, platform::Point{});
  call(hooks_.hideControlBubble);
  if (hooks_.showRecoveryAttempt) hooks_.showRecoveryAttempt(attempt, anchor);
  recordCompletionPresentation("automatic_recovery_presented", std::nullopt, "intentional_reappearance");
  log("[RecoveryPresentation] action=automatic_attempt attempt=" + std::to_string(attempt.number) +
      " limit=" + std::to_string(AutomaticRecoveryAttempt::kMaximumAttempts) +
      " activeSurface=speech_bubble primaryVisible=" + boolText(ask(hooks_.controlBubbleVisible, false)));
}

void DictationEnding::handleDictationFailure(const std::string& message) {
  RZ_ASSERT_MAIN_THREAD();
  if (ask(hooks_.returnedOriginalClosing, false)) {
    log("[FeedbackCapture] action=original_onFailure_deferred recordingPreserved=true");
    return;
  }
  const bool requiresUpdate = ask(hooks_.failureRequiresAppUpdate, false);
  if (!requiresUpdate) {
    switch (ask(hooks_.feedbackTransition, Transition::none)) {
      case Transition::finalizingOriginal:
        call(hooks_.beginDedicatedFeedbackRecording, std::optional<std::string>());
        return;
      case Transition::cancellingFeedbackEntry:
        call(hooks_.resumeOriginalAfterCancelledEntry, std::optional<std::string>());
        return;
      case Transition::startingFeedback:
        if (ask(hooks_.feedbackMenuPresented, false)) {
          call(hooks_.retainFeedbackModeAcrossBoundary);
          call(hooks_.clearModeOwnedRecordingExit);
          log("[FeedbackMenu] action=explanation_failure_deferred closeRetained=true");
          return;
        }
        call(hooks_.restoreOriginalAfterFeedbackStartupFailure);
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
  call(hooks_.failDictation, std::string("audio_or_transcription"));
  call(hooks_.clearPendingRecording);
  insertion_.setPendingInsertionAttemptID(std::nullopt);
  call(hooks_.setControlBubbleIdle);
  call(hooks_.clearInteractionState);
  log("[App] dictation ended without insertion: " + message);
  log("[DictationOutcome] id=" + attemptID.value_or("unknown") +
          " outcome=failed stage=audio_or_transcription recoverable=false",
      DiagnosticLevel::warning);
  if (attemptID) call(hooks_.endWorkflow, *attemptID, std::string("audio_or_transcription_failed"));
  if (!requiresUpdate) {
    playErrorSound("dictation_failure", std::nullopt);
    call(hooks_.presentDictationError, message);
    return;
  }
  // The service refused this build: the settings surface explains it, no
  // sound and no error card.
  call(hooks_.hideSpeechBubble);
  call(hooks_.requireAppUpdate);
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
    return ask(hooks_.liveFeedbackTrace, std::shared_ptr<DictationFeedbackTrace>());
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
    call(hooks_.finishHistoryOnlyAnalytics);
    call(hooks_.hideControlBubble);
    call(hooks_.hideSpeechBubble);
    finishRecoveryOnlyRecording("empty_completed_draft");
    if (source == TranscriptInsertionSource::liveDictation) call(hooks_.dictationCompleted);
    return;
  }
  const std::optional<OnboardingPracticeAttempt> practice =
      source == TranscriptInsertionSource::liveDictation
          ? ask(hooks_.onboardingPractice, std::optional<OnboardingPracticeAttempt>{})
          : std::nullopt;
  const std::string attemptID = insertionAttemptID();
  auto trace = deliveryTrace(text, source);
  transcript_.keepDeliveryTrace(attemptID, trace);
  if (trace) trace->append("delivery_requested", {{"text", text}, {"request", attemptID}});

  if (auto opaque = ask(hooks_.opaqueIBeamTarget, std::optional<OpaqueIBeamTarget>{})) {
    if (transaction_) transaction_->insertIntoOpaqueIBeam(text, *opaque, attemptID, source);
    return;
  }
  const auto destination = ask(hooks_.destination, std::optional<EditableDestination>{});
  if (!destination) {
    transcript_.setRecoverableTranscript(text);
    log("[RecordingDestination] stage=final action=preserve reason=destination_missing", DiagnosticLevel::warning);
    playErrorSound("insertion_target_missing", attemptID);
    call(hooks_.failDictation, std::string("insertion_target"));
    call(hooks_.recordLastDictationOutcome, source, attemptID, std::string("destination_missing"));
    finishRecoveryOnlyRecording("destination_missing");
    return;
  }
  if (source == TranscriptInsertionSource::liveDictation) {
    call(hooks_.rememberLastDictation, attemptID, text, destination->target);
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
  call(hooks_.recordNotice, userFacingMessage(reason));
  call(hooks_.beep);
}

void DictationEnding::finishRecoveryOnlyRecording(const std::string& outcome) {
  RZ_ASSERT_MAIN_THREAD();
  const std::optional<std::string> attemptID = insertion_.pendingInsertionAttemptID();
  call(hooks_.clearPendingRecording);
  insertion_.setPendingInsertionAttemptID(std::nullopt);
  call(hooks_.setControlBubbleIdle);
  call(hooks_.clearInteractionState);
  if (attemptID) call(hooks_.endWorkflow, *attemptID, outcome);
}

void DictationEnding::recordCompletionPresentation(const std::string& stage,
                                                   const std::optional<CompletionPresentationObservation>& observation,
                                                   const std::string& result) {
  RZ_ASSERT_MAIN_THREAD();
  const auto& used = observation ? observation : transcript_.completionPresentationObservation();
  if (!used) return;
  const double now = ask(hooks_.systemUptime, platform::Runtime::clock().systemUptimeSeconds());
  const int64_t elapsedMs = std::max<int64_t>(0, static_cast<int64_t>((now - used->requestedAt) * 1000.0));
  const uint64_t current = ask(hooks_.currentProviderSession, uint64_t{0});
  const auto phase = ask(hooks_.speechBubblePhase, std::optional<std::string>{});
  log("[CompletionPresentation] id=" + used->id + " stage=" + stage + " action=" + completionWord(used->action) +
      " providerSession=" + std::to_string(used->providerSessionID) +
      " providerSessionCurrent=" + boolText(used->providerSessionID == current) +
      " elapsedMs=" + std::to_string(elapsedMs) + " primaryVisible=" + boolText(ask(hooks_.controlBubbleVisible, false)) +
      " transcriptVisible=" + boolText(ask(hooks_.speechBubbleVisible, false)) +
      " transcriptPhase=" + phase.value_or("unavailable") + " result=" + result);
}

}  // namespace rz
