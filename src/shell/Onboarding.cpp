/*
 * Runs the microphone test of the onboarding, its practice mode and its completion. A test starts
 * in startSpeechTest, which records the attempt's id, arms the time-out and starts the dictation;
 * the controller's reports then come in through the callbacks, which pass them on to the bridge if
 * there is one. The stored attempt id marks a test as open, and finishSpeechAttempt closes it
 * whether it ends by transcript, failure, time-out or stop. Failure texts must go out before that
 * call, because they read the id. Practice keeps its own state, which completion clears.
 */
#include "shell/Onboarding.h"

#include "bridge/ElectronHelperBridgeController.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "foundation/NativeErrorEvidence.h"
#include "foundation/RotatingHistoryFiles.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/UserFacingFailure.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "platform/text.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "reporting/DictationFeedback.h"
#include "ui/controls/WebInterfaceActionFailure.h"

namespace rz {

namespace {

void log(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(message, level);
}

std::shared_ptr<DiagnosticHistorySink> sharedHistory() { return UnifiedEventHistory::shared(); }

}  // namespace

Onboarding::Onboarding(std::shared_ptr<DictationController> voiceTestDictation, OnboardingHost& host,
                       platform::UserDefaults& defaults, platform::Scheduler& scheduler,
                       platform::TaskRunner& mainThread)
    : dictation_(std::move(voiceTestDictation)),
      host_(host),
      defaults_(defaults),
      scheduler_(scheduler),
      mainThread_(mainThread) {}

Onboarding::~Onboarding() {
  // The callback holds a plain pointer to this object, so a pending timer is stopped here.
  if (speechTimeoutTimer_) speechTimeoutTimer_->cancel();
}

void Onboarding::cancelSpeechTimeout() {
  // Both are needed: cancelling the timer stops one still waiting, and the cancelled task turns a
  // callback already queued on the main thread into a no-op.
  cancelTask(speechTimeoutTask_);
  if (speechTimeoutTimer_) speechTimeoutTimer_->cancel();
}

// ---- The voice test

void Onboarding::startSpeechTest(const std::string& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  using State = DictationController::State;
  // The refusals come before any member is written, so a refused start leaves a running attempt
  // and its time-out alone.
  if (!host_.signedIn()) throw WebInterfaceActionFailure(kSignInRefusal);
  if (host_.microphoneStatus() != platform::MicrophoneAuthorizationStatus::authorized) {
    throw WebInterfaceActionFailure(kMicrophoneRefusal);
  }
  if (host_.productDictationState() != State::idle) {
    throw WebInterfaceActionFailure(kDictationBusyRefusal);
  }
  if (dictation_->state() != State::idle) throw WebInterfaceActionFailure(kAlreadyRunningRefusal);

  // These belong to one attempt. A signal left over from the last test would make stopSpeechTest
  // wait for a transcript of silence.
  speechHadSignal_ = false;
  speechDidLogSignal_ = false;
  speechPartialCharacters_ = 0;
  speechAttemptID_ = attemptID;
  Diagnostics::shared().beginWorkflow(attemptID, std::nullopt);
  log("[OnboardingVoice] phase=recording_requested");
  ++attemptNumber_;
  DiagnosticTimeline::Fields fields{{"attemptNumber", std::to_string(attemptNumber_)}, {"permission", "authorized"}};
  // Links repeated tests: the second attempt reports number 2 and the id of the first, while the
  // first has no such field.
  if (previousAttemptID_) fields["previousAttemptID"] = *previousAttemptID_;
  DiagnosticTimeline::emit("microphone_attempt", "OnboardingSystem", fields, attemptID, sharedHistory());
  previousAttemptID_ = attemptID;
  DiagnosticTimeline::systemEvidence(attemptID, sharedHistory());
  // Armed before the dictation starts, so the limit also covers the wait for permission, and an
  // attempt that ends during the start finds a timer to cancel.
  startSpeechTimeout(attemptID);
  // The recording runs under the page's request id: its workflow is the
  // one begun above, not one of its own.
  dictation_->start(DictationAttempt::requestedByParentApp(attemptID));
}

void Onboarding::startSpeechTimeout(const std::string& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  cancelSpeechTimeout();
  // A new handle for this arming, shared with the callback, so cancelling an older time-out cannot
  // silence this one.
  const TaskHandle task;
  speechTimeoutTask_ = task;
  std::weak_ptr<int> alive = alive_;
  speechTimeoutTimer_ = scheduler_.schedule(
      kAttemptTimeout, mainThread_,
      [this, alive, task, attemptID] {
        // Both tests use only captured values and must come before the call, which touches the
        // object.
        if (task.isCancelled() || alive.expired()) return;
        timeoutFired(attemptID);
      },
      platform::TimerClock::continuous);
}

void Onboarding::timeoutFired(const std::string& attemptID) {
  // A time-out of an attempt that ended, or was replaced, is stale.
  if (speechAttemptID_ != attemptID) return;
  // The elapsed time logged is the configured limit, 20 seconds written as 20000, not a
  // measurement.
  log("[OnboardingVoice] phase=failed stage=attempt_timeout action=discard state=" +
          DictationController::stateName(dictation_->state()) + " elapsedMs=" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kAttemptTimeout).count()),
      DiagnosticLevel::warning);
  // Sent while the attempt id is still set; after finishSpeechAttempt the text would lose its
  // support reference.
  sendFailure(kTimeoutText);
  dictation_->discard("controller_cleanup");
  finishSpeechAttempt("attempt_timeout");
}

void Onboarding::stopSpeechTest() {
  RZ_ASSERT_MAIN_THREAD();
  using State = DictationController::State;
  const auto state = dictation_->state();
  switch (state) {
    case State::idle:
      // With no open attempt a stop does nothing. An attempt still open while the controller is
      // idle is closed here, so its workflow does not stay open.
      if (!speechAttemptID_) return;
      cancelSpeechTimeout();
      speechTimeoutTask_.reset();
      Diagnostics::shared().endWorkflow(*speechAttemptID_, "already_idle");
      speechAttemptID_.reset();
      return;
    case State::requestingPermission:
      dictation_->finish();
      // The attempt ends at once here instead of waiting for a transcript.
      finishSpeechAttempt("cancelled_during_permission");
      return;
    case State::recording:
      // Either sign of speech is enough to wait for the final text. The attempt and its time-out
      // stay in place, so a transcript that never comes still ends in timeoutFired.
      if (speechHadSignal_ || speechPartialCharacters_ > 0) {
        // The final transcript ends the attempt through its callback.
        dictation_->finish();
        return;
      }
      log("[OnboardingVoice] phase=no_signal action=discard");
      dictation_->discard("controller_cleanup");
      finishSpeechAttempt("no_signal");
      return;
    case State::finishing:
    case State::recovering:
    case State::recoveryAvailable:
      log("[OnboardingVoice] phase=stop action=discard state=" + DictationController::stateName(state));
      dictation_->discard("controller_cleanup");
      // A stop during finalization gives up the pending result, so a second stop after speech
      // discards the test.
      finishSpeechAttempt("discarded_during_finalization");
      return;
  }
}

void Onboarding::finishSpeechAttempt(const std::string& outcome) {
  // Makes the call repeatable: the first outcome closes the workflow, and later ones find no id
  // and return.
  if (!speechAttemptID_) return;
  cancelSpeechTimeout();
  speechTimeoutTask_.reset();
  speechTimeoutTimer_.reset();
  Diagnostics::shared().endWorkflow(*speechAttemptID_, outcome);
  speechAttemptID_.reset();
}

std::string Onboarding::speechFailureMessage(const std::string& text) const {
  const auto approved = UserFacingFailure::approved(text, UserFacingFailure::dictation);
  // An id that is not a UUID yields the approved text alone, as does a failure that arrives after
  // the attempt was closed.
  if (speechAttemptID_ && isUUIDText(*speechAttemptID_)) {
    return approved + " Reference: " + RemoteDiagnosticPolicy::supportReference(*speechAttemptID_) + ".";
  }
  return approved;
}

void Onboarding::sendFailure(const std::string& text) {
  const auto message = speechFailureMessage(text);
  if (auto* bridge = host_.bridge()) bridge->publishOnboardingSpeechFailure(message);
}

void Onboarding::stateChanged(DictationController::State state, const DictationAttempt* attempt) {
  host_.noteActivity();
  // Anything but idle counts as busy, so the return to idle is what releases the history.
  if (auto history = UnifiedEventHistory::shared()) history->setBusy("onboarding", state != DictationController::State::idle);
  log("[OnboardingVoice] phase=native_state state=" + DictationController::stateName(state));
  // The recording runs under the page's request id: the report names it.
  if (state == DictationController::State::recording && attempt) {
    if (auto* bridge = host_.bridge()) bridge->publishOnboardingSpeechReady(attempt->id());
    log("[OnboardingVoice] phase=capture_ready provider=" +
        developmentTranscriptionProviderName(dictation_->activeTranscriptionProvider()));
  }
  host_.reevaluateUpdateAdmission();
}

void Onboarding::audioLevel(double level) {
  // The threshold is inclusive, so a level of 0.18 counts. One such level marks the whole attempt;
  // later quiet does not undo it.
  if (level >= kSignalThreshold) {
    speechHadSignal_ = true;
    if (!speechDidLogSignal_) {
      speechDidLogSignal_ = true;
      log("[OnboardingVoice] phase=audio_signal_detected result=above_threshold");
    }
  }
  if (auto* bridge = host_.bridge()) bridge->publishMicrophoneLevel(level);
}

void Onboarding::partialTranscript(const std::string& text) {
  const auto trimmed = platform::trimmingWhitespaceAndNewlines(text);
  // Holds the length of the latest partial, not a sum. Trimming first means a partial of blanks
  // counts as 0 and does not pass for speech in stopSpeechTest.
  speechPartialCharacters_ = static_cast<int64_t>(platform::characterCount(trimmed));
  log("[OnboardingVoice] phase=partial_received characters=" + std::to_string(speechPartialCharacters_));
  if (auto* bridge = host_.bridge()) bridge->publishOnboardingTranscript(trimmed, false);
}

void Onboarding::transcript(const std::string& text) {
  log("[OnboardingVoice] phase=final_received characters=" + std::to_string(platform::characterCount(text)));
  if (auto* bridge = host_.bridge()) bridge->publishOnboardingTranscript(text, true);
  // Closes the attempt that stopSpeechTest left open, and cancels its time-out.
  finishSpeechAttempt("transcript_received");
}

void Onboarding::recoveryAvailable(const std::string&) {
  log("[OnboardingVoice] phase=failed stage=transport_recovery action=discard", DiagnosticLevel::warning);
  sendFailure(kConnectionLostText);
  // The test does not keep a recording for recovery: it is dropped, and the user is asked to try
  // again.
  dictation_->discard("controller_cleanup");
  finishSpeechAttempt("transport_recovery");
}

void Onboarding::failure(const std::string& message) {
  log("[OnboardingVoice] phase=failed stage=transcription_pipeline", DiagnosticLevel::warning);
  sendFailure(message);
  finishSpeechAttempt("transcription_failed");
}

// ---- Practice and completion

void Onboarding::setPracticeActive(bool active, OnboardingPracticeExercise exercise) {
  RZ_ASSERT_MAIN_THREAD();
  if (active) {
    host_.clearUserNotice();
    // Entering the same exercise again keeps its flow id, so the log lines stay together; another
    // exercise gets a new one of 8 characters.
    if (!practiceFlowID_ || practiceExercise_ != exercise) {
      practiceFlowID_ = platform::lowercased(platform::makeUUID().substr(0, 8));
    }
    practiceActive_ = true;
    practiceExercise_ = exercise;
  }
  // Read before the reset below, so the exit line still names the flow it ends.
  const auto flow = practiceFlowID_;
  const bool matches = practiceExercise_ == exercise;
  // An exit for another exercise than the one showing leaves it showing.
  if (!active && matches) practiceActive_ = false;
  // Passes on the resulting state, not the request: an exit for one exercise while another is
  // showing sends true with the exit reason.
  host_.setCursorPresentation(practiceActive_, active ? "onboarding_practice" : "onboarding_practice_exit");
  log(std::string("[OnboardingFlow] practiceSurfaceActive=") + (active ? "true" : "false") +
      " exercise=" + rawText(exercise) + " flow=" + flow.value_or("none"));
  if (!active && matches) {
    practiceFlowID_.reset();
    practiceExercise_.reset();
  }
}

void Onboarding::complete() {
  RZ_ASSERT_MAIN_THREAD();
  // Practice ends here whichever exercise is showing, without the match that setPracticeActive
  // asks for.
  practiceActive_ = false;
  practiceFlowID_.reset();
  practiceExercise_.reset();
  defaults_.set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(TaskTestRuntime::kCompletedOnboardingVersion));
  host_.captureOnboardingCompleted();
  log("[Onboarding] completed host=electron version=" + std::to_string(TaskTestRuntime::kCompletedOnboardingVersion));
  // A runtime that was not held back may already be running, and is then not started again.
  if (!host_.cursorRuntimeRunning()) host_.startCursorRuntime("onboarding_completed");
  host_.setCursorPresentation(false, "onboarding_completed");
  DiagnosticTimeline::emit("onboarding_completed", "OnboardingSystem", {}, std::nullopt, sharedHistory());
}

}  // namespace rz
