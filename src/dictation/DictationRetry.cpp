// The user's Retry of an offered recording: the supplemental recovery when
// it owns the session's text, a replay of the audio the speech session
// retains under a deadline, or a new series of batch attempts on the saved
// recording; and the delivery of a replayed transcript, checked against the
// wording a restored run had accepted and against the recording review.
//
// Main thread only.

#include "dictation/DictationController.h"
#include "dictation/DictationRecoveryFlow.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "recovery/RecoveryRecording.h"
#include "transcript/SpeculativeTranscriptDelivery.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

constexpr const char* kSavedRecordingGone = "The saved recording is no longer available. Start a new dictation.";
constexpr const char* kStillCouldNotConnect = "Still couldn’t connect. Retry or Discard.";
constexpr const char* kCouldNotVerify = "Recovery could not verify the complete recording. Retry or Discard.";
constexpr const char* kWordingNotVerified = "The saved wording could not be verified. Retry or Discard.";

void record(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

}  // namespace

struct DictationController::Retry {
  static bool current(const std::shared_ptr<DictationController>& self, uint64_t sessionID, uint64_t generation) {
    return self && self->currentSessionID_ == sessionID && self->state_ == State::recovering &&
           self->manualRecoveryGeneration_ == generation;
  }

  static platform::Task<void> replay(std::weak_ptr<DictationController> weak,
                                     std::shared_ptr<SpeechStreamSessionControlling> session,
                                     std::shared_ptr<bool> task, uint64_t sessionID, uint64_t generation) {
    std::string transcript;
    bool failed = false;
    try {
      transcript = co_await session->retryRetainedAudio();
      std::shared_ptr<ServerDictationMirror> mirror;
      {
        auto self = weak.lock();
        if (*task || !current(self, sessionID, generation)) co_return;
        if (self->dictationRecordingReview_) mirror = self->dictationRecordingReview_->remote();
      }
      if (mirror) co_await mirror->waitForRecoveredDraft();
    } catch (const platform::CancellationError&) {
      co_return;
    } catch (...) {
      failed = true;
    }
    auto self = weak.lock();
    if (*task || !current(self, sessionID, generation)) co_return;
    DictationRecoveryFlow::cancel(self->recovery_.manualDeadlineTask);
    if (failed) {
      self->setState(State::recoveryAvailable);
      self->publishRecoveryAvailable(kCouldNotVerify);
      co_return;
    }
    self->completePrimarySpeechRecoveredTranscript(transcript, sessionID);
  }
};

void DictationController::retryRecovery() {
  if (state_ != State::recoveryAvailable) {
    record("[AlternateSpeechRetry] manual retry ignored state=" + stateName(state_) +
               " recoveryAvailable=" + (DictationRecoveryFlow::usable(recoveryRecording_) ? "true" : "false"),
           DiagnosticLevel::warning);
    return;
  }
  const bool primarySpeech =
      activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe && speechStreamSession_;
  // The supplemental recovery's whole recording comes first: the stream's
  // own retained audio is gone once it gave up.
  if (supplementalRecovery_ && supplementalRecovery_->ownsPresentation()) {
    setState(State::finishing);
    finishSupplementalRecovery(supplementalRecovery_, currentSessionID_);
    return;
  }
  // Without retained audio the saved recording, when there
  // is one, is transcribed again rather than deleted.
  if (primarySpeech && !speechStreamSession_->hasRetainedAudioForRetry() &&
      !DictationRecoveryFlow::usable(recoveryRecording_)) {
    fail(kSavedRecordingGone, false);
    return;
  }
  if (primarySpeech && speechStreamSession_->hasRetainedAudioForRetry()) {
    const uint64_t sessionID = currentSessionID_;
    const uint64_t generation = ++manualRecoveryGeneration_;
    setState(State::recovering);
    auto session = speechStreamSession_;
    auto deadline = DictationRecoveryFlow::start(recovery_.manualDeadlineTask);
    const auto wait = std::chrono::duration_cast<platform::Duration>(
        std::chrono::duration<double>(manualRecoveryTimeoutSeconds() + 2.0 * session->retainedAudioSeconds()));
    std::weak_ptr<DictationController> weakSelf = weak_from_this();
    platform::Runtime::scheduler().schedule(
        wait, platform::MainLoop::shared(),
        [weakSelf, session, deadline, sessionID, generation] {
          if (*deadline) return;
          auto self = weakSelf.lock();
          if (!Retry::current(self, sessionID, generation)) return;
          if (self->recovery_.manualDeadlineTask == deadline) self->recovery_.manualDeadlineTask.reset();
          ++self->manualRecoveryGeneration_;
          session->interruptRetainedRecovery();
          DictationRecoveryFlow::cancel(self->speechStreamFinishTask_);
          self->setState(State::recoveryAvailable);
          record("[PrimarySpeechRecovery] phase=manual_deadline audioDiscarded=false");
          self->publishRecoveryAvailable(kStillCouldNotConnect);
        },
        platform::TimerClock::continuous);
    record("[PrimarySpeechRecovery] phase=manual_started duplicateRetry=false");
    // A previous handle is replaced, not cancelled.
    auto task = std::make_shared<bool>(false);
    speechStreamFinishTask_ = task;
    platform::spawnOnMain(Retry::replay(weakSelf, session, task, sessionID, generation), [](std::exception_ptr) {});
    return;
  }
  if (DictationRecoveryFlow::usable(recoveryRecording_)) {
    const int64_t manual = ++recovery_.manualAttemptCount;
    batchRecovery_->resetAttempts();
    startNextAutomaticRecoveryAttempt("manual_" + std::to_string(manual));
    return;
  }
  record("[AlternateSpeechRetry] manual retry ignored state=" + stateName(state_) + " recoveryAvailable=false",
         DiagnosticLevel::warning);
}

std::optional<std::string> DictationController::restoredWording(const std::string& transcript) const {
  const auto& accepted = recovery_.restoredAcceptedTranscript;
  if (!recovery_.restoredDurableRecovery || !accepted) return transcript;
  if (!platform::hasCharacterPrefix(transcript, accepted->raw)) return std::nullopt;
  const auto boundaries = platform::characterBoundaries(transcript, platform::characterCount(accepted->raw));
  return accepted->text + transcript.substr(boundaries.back());
}

void DictationController::completePrimarySpeechRecoveredTranscript(const std::string& transcript,
                                                                   uint64_t sessionID) {
  if (sessionID != currentSessionID_ ||
      activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe)
    return;
  auto text = restoredWording(transcript);
  if (!text) {
    setState(State::recoveryAvailable);
    publishRecoveryAvailable(kWordingNotVerified);
    return;
  }
  if (dictationRecordingReview_) {
    dictationRecordingReview_->beginFinish();
    const bool pending = speechStreamSession_ && speechStreamSession_->isRecoveryPending();
    std::optional<SpeculativeTranscriptDelivery> delivery;
    if (const auto& mirror = dictationRecordingReview_->remote()) {
      delivery = mirror->delivery(pending);
    } else if (!pending && !dictationRecordingReview_->cancelled()) {
      delivery = dictationRecordingReview_->terminalDelivery();
    }
    if (!delivery) {
      setState(State::recoveryAvailable);
      publishRecoveryAvailable(kCouldNotVerify);
      return;
    }
    text = delivery->text;
  }
  record("[PrimarySpeechRecovery] session=" + std::to_string(sessionID) +
         " phase=delivery_selected completeProviderDrain=true characters=" +
         std::to_string(platform::characterCount(*text)));
  complete(*text, "primary_recovered");
}

}  // namespace rz
