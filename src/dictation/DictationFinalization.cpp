// The end of a stopped dictation: capture ends once for every provider, then
// the provider the session runs on gives its final transcript (the on-device
// analyzer under a 12-second watchdog, the speech stream under its own
// finalisation limit). Every step that resumes later re-checks that the
// session is still current and finishing, so a discard or a new dictation
// in between leaves the new state untouched.
//
// Main thread only.

#include <chrono>
#include <cmath>

#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationController.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/SpeechStreamSessionEnd.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

constexpr const char* kAnalyzerCouldNotFinish = "Apple SpeechAnalyzer could not finish this transcription.";
constexpr const char* kAnalyzerTimedOut = "Apple SpeechAnalyzer did not finish the transcription in time.";
constexpr auto kAppleFinishWatchdog = std::chrono::seconds(12);

double wallClockNow() { return platform::Runtime::clock().referenceDateSeconds(); }

}  // namespace

// Being nested, this struct can reach the controller's private state from coroutines and callbacks
// that hold it only by pointer.
struct DictationController::Finalization {
  // Accepts a null `self`, so a caller can pass the result of a weak lock unchecked. Both the
  // state and the id are compared, because a newer dictation may itself be finishing under another
  // id.
  static bool finishingCurrent(const std::shared_ptr<DictationController>& self, uint64_t sessionID) {
    return self && self->state_ == State::finishing && self->currentSessionID_ == sessionID;
  }

  // Holds the controller weakly across both waits. `cancelled` is the flag kept in
  // `speechStreamFinishTask_`, which `finalizeSpeechStream` sets to true when a later finish takes
  // over, so it is read again after each wait.
  static platform::Task<void> runSpeechStreamFinish(std::weak_ptr<DictationController> weak,
                                                    std::shared_ptr<bool> cancelled,
                                                    std::shared_ptr<std::vector<std::function<void()>>> startup,
                                                    uint64_t sessionID, int64_t durationMilliseconds) {
    // A dictation stopped while starting finalises once its session exists.
    co_await awaitSpeechStreamStartupEnd(std::move(startup));
    std::shared_ptr<SpeechStreamSessionControlling> session;
    {
      // This inner block drops the strong controller reference before the next await; only
      // `session` is kept alive through it.
      auto self = weak.lock();
      if (*cancelled || !finishingCurrent(self, sessionID) || !self->speechStreamSession_) co_return;
      session = self->speechStreamSession_;
    }
    const auto end = co_await endSpeechStreamSession(session);
    if (end.cancelled) co_return;
    const auto& failure = end.failure;
    const std::string& transcript = end.transcript;
    auto self = weak.lock();
    if (*cancelled || !finishingCurrent(self, sessionID)) co_return;
    if (failure) {
      // A failure counts only if the controller still holds the very session that was awaited; one
      // from a replaced session is dropped.
      if (self->speechStreamSession_ != session) co_return;
      // The slot is emptied before the failure is handled, so a finish begun during the handling
      // would not be wiped from it afterwards.
      self->speechStreamFinishTask_.reset();
      self->handleSpeechStreamFailure(*failure, sessionID);
      co_return;
    }
    self->speechStreamFinishTask_.reset();
    Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) +
                                     " phase=finalized durationMilliseconds=" + std::to_string(durationMilliseconds) +
                                     " characters=" + std::to_string(platform::characterCount(transcript)),
                                 DiagnosticLevel::notice);
    self->complete(transcript, "primary_voice_transcribe");
  }
};

void DictationController::finalizeCapturedAudio(uint64_t sessionID) {
  // A late call for an earlier session returns before it can stop the engine under a newer
  // dictation.
  if (sessionID != currentSessionID_ || state_ != State::finishing) return;
  // The engine stops and the tap goes before the flush and before the provider is told to finish,
  // so capture has ended by the time the provider closes its input.
  capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
  removeInputTapIfNeeded();
  // Beside the speech stream the on-device lane only supplies evidence, so
  // the stop does not wait for it; beside any other provider it may carry
  // the transcript and must have taken every buffer.
  if (hybridFanout_)
    hybridFanout_->flush(activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
  int64_t duration = 0;
  // Whole milliseconds, with the fraction cut off: a start at 100.0 and a stop at 103.4567 give
  // 3456. Without a recorded start the duration stays 0.
  if (recordingStartedAt_) duration = static_cast<int64_t>(std::trunc((wallClockNow() - *recordingStartedAt_) * 1000.0));
  recordingStartedAt_.reset();
  switch (activeTranscriptionProvider_) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer:
      finalizeAppleSpeech(sessionID, duration);
      return;
    case DevelopmentTranscriptionProvider::speechStreamTranscribe:
      finalizeSpeechStream(sessionID, duration);
      return;
    default:
      alternateFinish_->finalize(sessionID, duration);
      return;
  }
}

void DictationController::finalizeAppleSpeech(uint64_t sessionID, int64_t durationMilliseconds) {
  // The analyzer route needs major version 26 or later and an existing session; lacking either,
  // the dictation fails at once and no watchdog is armed.
  if (operatingSystemMajorVersion_ < 26 || !appleSpeechSession_) {
    fail(kAnalyzerCouldNotFinish, false);
    return;
  }
  Diagnostics::shared().record("[AppleSpeechAnalyzer] session=" + std::to_string(sessionID) +
                                   " phase=audio_ended durationMilliseconds=" + std::to_string(durationMilliseconds) +
                                   " trigger=explicit_action",
                               DiagnosticLevel::notice);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  std::weak_ptr<DictationAppleSpeechSession> weakSession = appleSpeechSession_;

  // Setting the flag does not withdraw the scheduled closure. It still fires at its time, sees
  // true and returns, which is why each finish gets a flag of its own.
  if (finishWatchdogTask_) *finishWatchdogTask_ = true;
  auto watchdog = std::make_shared<bool>(false);
  finishWatchdogTask_ = watchdog;
  platform::Runtime::scheduler().schedule(
      kAppleFinishWatchdog, platform::MainLoop::shared(),
      [weakSelf, weakSession, watchdog, sessionID] {
        if (*watchdog) return;
        auto self = weakSelf.lock();
        auto session = weakSession.lock();
        // Comparing the pointers ties the timeout to the session it was armed for, even if the
        // controller has since moved on to another.
        if (!session || !Finalization::finishingCurrent(self, sessionID) || self->appleSpeechSession_ != session)
          return;
        // Cancelling may make the finish callback report a cancellation error, which is ignored
        // below, so the user is told of the timeout and not of the cancellation.
        session->cancel();
        self->fail(kAnalyzerTimedOut, false);
      },
      platform::TimerClock::continuous);

  auto session = appleSpeechSession_;
  // A session already being cancelled is not asked to finish. The watchdog armed above stays in
  // place, so the dictation still fails after 12 seconds if it is then still finishing on this
  // session.
  if (session->isCancelling()) return;
  session->finish(sessionID, [weakSelf, weakSession, sessionID](std::optional<std::string> transcript,
                                                                std::exception_ptr error) {
    auto self = weakSelf.lock();
    auto session = weakSession.lock();
    if (!self || !session) return;
    if (!error) {
      // A result after the watchdog already failed the dictation finds the
      // session gone and is dropped here.
      if (!Finalization::finishingCurrent(self, sessionID) || self->appleSpeechSession_ != session) return;
      // The watchdog is disarmed and the session let go before completion, so the timeout cannot
      // strike a dictation that has its transcript. A missing transcript completes as an empty
      // string.
      if (self->finishWatchdogTask_) *self->finishWatchdogTask_ = true;
      self->finishWatchdogTask_.reset();
      self->appleSpeechSession_.reset();
      self->complete(transcript.value_or(""), "apple_speech_analyzer");
      return;
    }
    // Rethrowing sorts the error by type. Cancellation is silent, a session error shows its own
    // text, and anything else gets the general message. The last two are reported only while this
    // session is still finishing.
    try {
      std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
    } catch (const AppleSpeechAnalyzerSessionError& failure) {
      if (Finalization::finishingCurrent(self, sessionID)) self->fail(failure.what(), false);
    } catch (...) {
      if (Finalization::finishingCurrent(self, sessionID)) self->fail(kAnalyzerCouldNotFinish, false);
    }
  });
}

void DictationController::noticeSpeechStreamRecovery(bool reconnecting) {
  if (!reconnecting) {
    if (onNetworkQualityChange) onNetworkQualityChange(DictationNetworkQualityState::recovered());
    return;
  }
  // A reconnect during the finish marks that finish as needing a drain. The later recovery notice
  // returns above and leaves the mark set.
  if (state_ == State::finishing) dictationFinishRequiresDrain_ = true;
  if (onNetworkQualityChange)
    onNetworkQualityChange(DictationNetworkQualityState::degraded(NetworkQualityAssessment::warning(
        NetworkFailureAttribution::unknown, NetworkEvidenceConfidence::medium, NetworkQualityReason::recognizerLag,
        NetworkPathSnapshot::unknown())));
}

void DictationController::finalizeSpeechStream(uint64_t sessionID, int64_t durationMilliseconds) {
  // The input is closed before the coroutine is spawned, so the stream is not asked for its end
  // while audio could still be added.
  if (speechStreamAudioInput_) speechStreamAudioInput_->finish();
  if (speechStreamFinishTask_) *speechStreamFinishTask_ = true;
  auto task = std::make_shared<bool>(false);
  speechStreamFinishTask_ = task;
  // The waiter list is handed over only while a startup task exists; a null list tells the
  // coroutine that no start is under way.
  auto startup = speechStreamStartupTask_ ? speechStreamStartupEndWaiters_ : nullptr;
  platform::spawnOnMain(
      Finalization::runSpeechStreamFinish(weak_from_this(), task, std::move(startup), sessionID, durationMilliseconds),
      [](std::exception_ptr) {});
}

}  // namespace rz
