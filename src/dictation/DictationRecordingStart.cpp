// The recording start of the dictation controller: the session set-up, the
// microphone step and the owner's audio-preparation gate that every provider
// passes, the speech-stream start with its start-up task, and the
// on-device analyzer's start. The alternate provider's start lives in
// DictationAlternateSpeechStart.cpp.

#include <cmath>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/SpeechStreamPreparationTasks.h"
#include "dictation/DictationVoiceActivity.h"
#include "recovery/RecoveryStorage.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/DiagnosticTimeline.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "foundation/TimelineObservations.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamRealtimeSession.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

// The microphone text serves a format that cannot be used, and the audio-preparation text an owner
// that answers the gate with false. An error thrown while the input is being selected shows its
// own message instead.
constexpr const char* kMicrophoneUnavailableText = "We couldn’t use your microphone. Check it’s connected and try again.";
constexpr const char* kAudioPreparationFailedText = "Could not prepare audio output for dictation.";
constexpr const char* kStaleRecordingStartup = "stale Dictation recording startup";
// Both limits go to SpeechStreamRecoveringSession::make, so they apply to reviewed recordings
// only. A start without a review makes a single attempt and has no timeout from here.
constexpr int kRecoveringSessionRetries = 2;
constexpr platform::Duration kRecoveringAttemptTimeout = std::chrono::seconds(30);

double referenceNow() { return platform::Runtime::clock().referenceDateSeconds(); }

std::string boolText(bool value) { return value ? "true" : "false"; }

// Drops the fraction instead of rounding, so 44100.0 becomes "44100" and 47999.9 becomes "47999".
// Used for log and timeline text only.
std::string rateText(double rate) { return std::to_string(static_cast<int64_t>(std::trunc(rate))); }

// The label written to the feedback trace. Both remaining providers, alternateSpeech and
// retiredSpeechV2Realtime, share "s03", so the trace alone cannot tell them apart.
std::string providerSource(DevelopmentTranscriptionProvider provider) {
  switch (provider) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: return "s01";
    case DevelopmentTranscriptionProvider::speechStreamTranscribe: return "s02";
    default: return "s03";
  }
}

std::string modeLogName(SpeechStreamMode mode) {
  return mode == SpeechStreamMode::pushToTalk ? "PUSH_TO_TALK" : "ENDPOINTING";
}

}  // namespace

// Streaming settings count only for the two providers that take the alternate start. Any other
// provider gets a default-constructed configuration, so values configured for the alternate
// provider cannot leak into its recording.
AlternateSpeechStreamingConfiguration DictationController::effectiveStreamingConfiguration(
    DevelopmentTranscriptionProvider provider, const AlternateSpeechStreamingConfiguration& configured) {
  switch (provider) {
    case DevelopmentTranscriptionProvider::alternateSpeech:
    case DevelopmentTranscriptionProvider::retiredSpeechV2Realtime: return configured;
    default: return AlternateSpeechStreamingConfiguration{};
  }
}

// ---- Session set-up

void DictationController::startRecording() {
  activeDestinationApplicationID_ = destinationApplicationID ? destinationApplicationID() : std::nullopt;
  cancelNetworkQualityPingProbe("session_replaced");
  // The new number is what makes older work stale. Callbacks carry the number they were started
  // with and compare it with currentSessionID_: after a step from 4 to 5, an answer still carrying
  // 4 is dropped. It therefore has to be raised before any asynchronous work of this recording
  // begins.
  const uint64_t sessionID = ++currentSessionID_;
  const std::string session = std::to_string(sessionID);
  // Must come before the appends below, which use the trace without checking that there is one.
  beginFeedbackRecordingTrace();
  feedback_.trace()->append("recording_started", {{"session", session}});
  // State left by the previous recording is cleared before a provider starts, because the
  // provider's callbacks may begin to fill it as soon as the switch at the end has run.
  alternate_->beginRecording();
  alternateEvents_->reset();
  alternateFinish_->reset();
  completion_.reset();
  // A restored run's wording belongs to that run only.
  recovery_->beginRecording();
  // The configured values are copied into active ones here, and the start-up code that follows
  // reads the copies. A setting changed while the start is still waiting for a connection or for
  // the owner thus does not mix two configurations in one recording.
  activeTranscriptionProvider_ = configuredTranscriptionProvider_;
  feedback_.trace()->append("configuration",
                            {{"source", providerSource(activeTranscriptionProvider_)}, {"session", session}});
  activeSpeechStreamMode_ = configuredSpeechStreamMode_;
  activeTrailingCaptureMilliseconds_ = configuredTrailingCaptureMilliseconds_;
  // Depends on activeTranscriptionProvider_, so it has to follow the assignment of the provider
  // above.
  activeStreamingConfiguration_ =
      effectiveStreamingConfiguration(activeTranscriptionProvider_, configuredStreamingConfiguration_);
  // Only these two providers open a tracker session. The on-device analyzer and
  // retiredSpeechV2Realtime go on without one, and no tracker at all is also accepted.
  if ((activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech ||
       activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe) &&
      networkQualityTracker_) {
    // Before the observer's first report the path is unknown, which never
    // counts as unavailable; the tracker takes the next change.
    networkQualityTracker_->beginSession(sessionID, networkPathObserver_ ? networkPathObserver_->currentSnapshot()
                                                                         : NetworkPathSnapshot::unknown());
  }
  const std::string provider = developmentTranscriptionProviderName(activeTranscriptionProvider_);
  Diagnostics::shared().record("[TranscriptionProvider] session=" + session + " phase=activated provider=" + provider);
  Diagnostics::shared().record("[AudioTail] session=" + session + " phase=activated durationMilliseconds=" +
                               std::to_string(activeTrailingCaptureMilliseconds_));
  recoveryRecording_.reset();
  explicitFinishRequestedAt_.reset();
  // Done before the provider starts, so that an attempt made for this recording falls into the new
  // generation and not into that of the one before.
  recovery_->attempts().advanceGeneration();

  switch (activeTranscriptionProvider_) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: {
      std::weak_ptr<DictationController> weakSelf = weak_from_this();
      // The analyzer may be handed over later, so the controller is held weakly and the session is
      // checked again on arrival. The check passes only in requestingPermission, so the controller
      // must be in that state by the time the hand-over comes. A recording that was stopped or
      // replaced meanwhile does not start the analyzer.
      preparation_->takePreparedAppleSpeechAnalyzer([weakSelf, sessionID](std::shared_ptr<void> prepared) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (sessionID != self->currentSessionID_ || self->state_ != State::requestingPermission) {
          // Released, not cancelled: it belongs to nobody now.
          Diagnostics::shared().record("[AppleSpeechPrewarm] session=" + std::to_string(sessionID) +
                                       " phase=stale_consumption_ignored");
          return;
        }
        self->appleSpeech_->start(sessionID, std::move(prepared));
      });
      return;
    }
    case DevelopmentTranscriptionProvider::speechStreamTranscribe: startSpeechStreamRecording(sessionID); return;
    // Covers alternateSpeech and retiredSpeechV2Realtime alike. A newly added provider would also
    // end up here unless it gets a case of its own.
    default: startAlternateSpeechRecording(sessionID); return;
  }
}

// ---- Microphone step and gate

std::optional<platform::AudioFormat> DictationController::runMicrophoneStep() {
  // The observation lives as long as the engine it watches is the
  // controller's; a later start replaces it.
  microphoneEngineObservation_ =
      std::make_unique<MicrophoneEngineObservation>(microphone_->engine(), Diagnostics::shared().activeWorkflowID());
  // From here on, an empty result means that fail() has already been called with a text for the
  // user. The caller only has to return; a second report would be one too many.
  recordStartupPhase("microphone_input_begin");
  platform::AudioEngine* engine = nullptr;
  try {
    engine = &selectedMicrophoneInput();
  } catch (const std::exception& error) {
    Diagnostics::shared().record("[MicrophoneInput] phase=capture_rejected routeVerified=false");
    fail(error.what(), false);
    return std::nullopt;
  }
  const platform::AudioFormat format = engine->inputPCMFormat();
  recordStartupPhase("microphone_input_ready");
  // Emitted before the check below, so the timeline also shows the format of an input that is then
  // refused.
  DiagnosticTimeline::emit("audio_input_format", "OnboardingSystem",
                           {{"sampleRate", rateText(format.sampleRate)},
                            {"channelCount", std::to_string(format.channelCount)}},
                           Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
  // Written as a negated comparison so that a NaN rate is refused together with zero and negative
  // ones; `sampleRate <= 0` would let NaN through. Zero channels are refused too, since the later
  // steps build their audio input from this format.
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    fail(kMicrophoneUnavailableText, false);
    return std::nullopt;
  }
  // Comes last, once the new input is known to be usable, and before the caller goes on to install
  // its own capture. After a refusal above, this step is not reached.
  removeInputTapIfNeeded();
  return format;
}

// The completion runs at most once. It gets true when capture may start and false when the session
// is stale, the task was cancelled or the owner refused. It does not run at all if the owner never
// answers or the controller is gone by then, so no clean-up may depend on it.
void DictationController::prepareAudioCaptureForCurrentSession(uint64_t sessionID,
                                                                std::function<void(bool)> completion) {
  // The task is copied so that `cancelled` goes on asking about the task of this start, even if
  // startupTask_ is replaced before the owner answers.
  auto task = startupTask_;
  auto cancelled = [task] { return dictationTaskCancelled(task); };
  if (sessionID != currentSessionID_ || cancelled()) {
    completion(false);
    return;
  }
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  // The owner may answer late, twice or after the controller is gone; only
  // its first answer counts.
  auto answered = std::make_shared<bool>(false);
  auto decide = [weakSelf, sessionID, cancelled, answered, completion](bool prepared) {
    if (*answered) return;
    *answered = true;
    // With the controller gone there is nothing left to start or to fail, so the answer ends here
    // without a call to the completion.
    auto self = weakSelf.lock();
    if (!self) return;
    // Read once, so that the decision below and the logged value cannot disagree.
    const bool wasCancelled = cancelled();
    // Staleness is tested before the answer itself. Otherwise a late refusal for session 4 would
    // call fail() while session 5 is running. Both requestingPermission and recording pass, so the
    // answer may arrive before or after the state has moved on to recording.
    if (sessionID != self->currentSessionID_ || wasCancelled ||
        (self->state_ != State::requestingPermission && self->state_ != State::recording)) {
      Diagnostics::shared().record("[AudioPreparation] phase=cue_result_ignored requestedSession=" +
                                   std::to_string(sessionID) +
                                   " currentSession=" + std::to_string(self->currentSessionID_) +
                                   " cancelled=" + boolText(wasCancelled));
      completion(false);
      return;
    }
    if (!prepared) {
      self->fail(kAudioPreparationFailedText, false);
      completion(false);
      return;
    }
    completion(true);
  };
  if (onPrepareAudioCapture) {
    // The owner may call `decide` inside this call or later. Without an owner callback the answer
    // is an immediate yes, so callers must be ready for the completion to run before this method
    // returns.
    onPrepareAudioCapture(decide);
  } else {
    decide(true);
  }
}

void DictationController::removeInputTapIfNeeded() { capture_->removeInputTapIfNeeded(); }

// ---- On-device bridge

void DictationController::startHybridAppleBridge(uint64_t sessionID, const platform::AudioFormat& inputFormat,
                                                 std::shared_ptr<HybridProviderAudioFanout> fanout,
                                                 DevelopmentTranscriptionProvider primaryProvider) {
  // The bridge gets the fanout before the analyzer is asked for, because the hand-over may take a
  // while and audio can reach the fanout in the meantime.
  hybridAppleBridge_->arm(fanout);
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  std::weak_ptr<HybridAppleBridge> weakBridge = hybridAppleBridge_;
  preparation_->takePreparedAppleSpeechAnalyzer([weakSelf, weakBridge, sessionID, inputFormat, fanout,
                                   primaryProvider](std::shared_ptr<void> prepared) {
    auto self = weakSelf.lock();
    auto bridge = weakBridge.lock();
    if (!self || !bridge) return;
    // The bridge checks the session itself and lets a stale hand-over go.
    self->hybridHandedOverAnalyzer_ = std::move(prepared);
    // The analyzer is reachable through hybridHandedOverAnalyzer_ for the length of this call
    // only. The bridge has to take it during start(); the reset afterwards lets go of the
    // controller's reference, so an analyzer that was not taken is not kept until the next
    // recording.
    bridge->start(sessionID, inputFormat, fanout, primaryProvider);
    self->hybridHandedOverAnalyzer_.reset();
  });
}

// The returned handler only posts, so the overflow is dealt with on the main loop whichever thread
// notices it. It holds the bridge weakly, so a fanout that outlives the bridge does not keep it
// alive, and it passes the session number along for the bridge to judge.
std::function<void()> DictationController::hybridReplayOverflowHandler(uint64_t sessionID) {
  std::weak_ptr<HybridAppleBridge> weakBridge = hybridAppleBridge_;
  return [weakBridge, sessionID] {
    platform::MainLoop::shared().post([weakBridge, sessionID] {
      if (auto bridge = weakBridge.lock()) bridge->handleReplayOverflow(sessionID);
    });
  };
}

// ---- Speech stream

namespace {

// What one start-up needs, shared by the coroutine and the controller. Values are copied out of
// the controller because the coroutine lets go of it while waiting, and by the time it resumes the
// controller may be gone or busy with another session.
struct SpeechStreamStartup {
  std::weak_ptr<DictationController> controller;
  uint64_t sessionID = 0;
  std::shared_ptr<SpeechStreamAudioInput> input;
  platform::AudioFormat format;
  std::optional<std::string> applicationID;
  bool appleAvailable = false;
  SpeechStreamMode mode = SpeechStreamMode::endpointing;
  // Two ways to call a start-up off. `cancelled` is a flag that isCurrent looks at after each
  // wait, while `cancel` supplies the token given to startPrepared, which can end the wait itself.
  // The controller keeps a handle to both.
  DictationTask cancelled;
  platform::CancellationSource cancel;
  // The finalisation of a dictation stopped during start-up waits here.
  std::shared_ptr<std::vector<std::function<void()>>> endWaiters =
      std::make_shared<std::vector<std::function<void()>>>();
};

}  // namespace

// The controller's coroutines: they see its private state.
struct DictationController::Impl {
  static platform::Task<void> runSpeechStreamStartup(std::shared_ptr<SpeechStreamStartup> startup);
  // The steps of the start-up: the callbacks of its session, the attempts
  // of a recovering session, and the attached session's report.
  static SpeechStreamRealtimeSession::Callbacks callbacksOf(std::weak_ptr<DictationController> weak,
                                                            uint64_t sessionID);
  static SpeechStreamRecoveringSession::Factory recoveringAttempts(std::weak_ptr<DictationController> weak,
                                                                   SpeechStreamPreparationFactory factory,
                                                                   const SpeechStreamStartup& startup,
                                                                   bool serverOwned);
  // Needs speechStreamSession_ to be set, because the report asks it whether a recovery is
  // pending.
  static void reportAttached(DictationController& self, const SpeechStreamStartup& startup);
  // The start-up still belongs to the controller's current session.
  static bool isCurrent(const SpeechStreamStartup& startup, const std::shared_ptr<DictationController>& self);
  static platform::Task<std::optional<std::shared_ptr<SpeechStreamRecoveryJournal>>> journalFor(
      std::shared_ptr<SpeechStreamStartup> startup, std::shared_ptr<DictationController> self);
  static SpeechStreamRecoveringSession::Callbacks recoveringCallbacks(
      std::weak_ptr<DictationController> weak, uint64_t sessionID,
      const SpeechStreamRealtimeSession::Callbacks& sessionCallbacks);

  // Clears the controller's handle of the start-up task when the task ends,
  // unless a newer task took its place.
  struct TaskRelease {
    // Held weakly, so that the release does not extend the controller's life. The waiters are held
    // directly and are therefore resumed even when the controller no longer exists.
    std::weak_ptr<DictationController> controller;
    DictationTask task;
    std::shared_ptr<std::vector<std::function<void()>>> waiters;
    ~TaskRelease() {
      auto self = controller.lock();
      // Compared by identity: if a newer start-up has already stored its own task here, an older
      // one that ends late must not clear it.
      if (self && self->speechStreamStartupTask_ == task) self->speechStreamStartupTask_.reset();
      // Resumed on the next turn: a waiter must not run inside the start-up's
      // own frame while it is being torn down.
      for (auto& resume : std::exchange(*waiters, {})) platform::MainLoop::shared().post(std::move(resume));
    }
  };
};

// The speech stream's audio input, feeding the batch recovery's capture
// when there is one; none when it cannot be made (the session then failed).
std::shared_ptr<SpeechStreamAudioInput> DictationController::makeSpeechStreamAudioInput(
    uint64_t sessionID, const platform::AudioFormat& format) {
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  std::shared_ptr<SpeechStreamAudioInput> input;
  // A whole copy of the recording beside the stream: a stream that fails for
  // good can still be transcribed in one upload. Without it the dictation
  // goes on, only less recoverable.
  if (!supplementalRecovery_ && supplementalRecoveryFactory_) {
    // Reached only when no recovery exists yet, so one that is already set is kept and not made
    // again.
    SupplementalRecoveryContext context;
    context.sessionID = sessionID;
    context.provider = developmentTranscriptionProviderName(activeTranscriptionProvider_);
    if (const auto trace = feedback_.trace()) context.feedbackTraceID = trace->id();
    try {
      supplementalRecovery_ = supplementalRecoveryFactory_(context);
    } catch (const std::exception&) {
      Diagnostics::shared().record("[DictationBackupRecovery] session=" + std::to_string(sessionID) +
                                       " phase=capture_unavailable",
                                   DiagnosticLevel::warning);
    }
  }
  // The recovery's capture is fixed for the recording now; the audio path
  // reaches it without the controller.
  const std::shared_ptr<SupplementalRecoveryCapture> supplementalCapture =
      supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr;
  try {
    // Called on the capture thread: the failure crosses to the main loop.
    auto onInputFailure = [weakSelf, sessionID, supplementalCapture](const SpeechStreamSessionError& error) {
      // Back-pressure only delays the stream: what was captured still
      // stands. Any other failure leaves the captured audio untrustworthy.
      if (error.kind() != SpeechStreamSessionError::Kind::audioBackpressure && supplementalCapture &&
          supplementalCapture->discard)
        supplementalCapture->discard();
      platform::MainLoop::shared().post([weakSelf, sessionID, error] {
        if (auto self = weakSelf.lock()) self->handleSpeechStreamFailure(error, sessionID);
      });
    };
    SpeechStreamAudioInput::Options inputOptions;
    if (supplementalCapture && supplementalCapture->append) {
      // The lambda shares ownership of the capture, so chunks can still be appended on the audio
      // path after the controller has dropped its recovery.
      inputOptions.onCanonicalAudio = [supplementalCapture](std::span<const uint8_t> chunk) {
        supplementalCapture->append(chunk);
      };
      // When the speech stream gives up (back-pressure, an update
      // requirement that cancels its session), the batch recovery takes the
      // recording over while the user goes on speaking: its capture must
      // keep hearing the microphone.
      inputOptions.keepsRecordingAfterTransportEnds = true;
    }
    input = std::make_shared<SpeechStreamAudioInput>(format, onInputFailure, std::move(inputOptions));
  } catch (const SpeechStreamSessionError& error) {
    // The failure is reported here, so a null result tells the caller just to return. The
    // supplemental recovery made above stays in place.
    fail(error.userText(), false);
    return nullptr;
  }
  return input;
}

// The order matters: microphone, review, audio input, fanout, then the connection start-up, and
// last the owner's gate that lets capture begin. The connection is already being opened while the
// gate is still waiting, so either may be ready first; audio goes into the shared input whether or
// not a session is attached.
void DictationController::startSpeechStreamRecording(uint64_t sessionID) {
  const auto format = runMicrophoneStep();
  if (!format) return;
  // Follows the microphone step, so a refused microphone begins no review. It must precede the
  // spawn below, because the start-up coroutine picks its path by whether
  // dictationRecordingReview_ is set.
  beginApprovedDictationReview(sessionID);
  recordStartupPhase("recording_review_ready");

  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto input = makeSpeechStreamAudioInput(sessionID, *format);
  if (!input) return;
  // Asked once and reused for the fanout, the failure flag, the bridge and the start-up, so that
  // all four agree. If the fanout waited for an on-device sink that no bridge will supply, it
  // would hold audio back for nothing.
  const bool appleAvailable = appleSpeechAvailabilityProvider_();

  HybridProviderAudioFanout::Options options;
  options.inputFormat = *format;
  options.awaitsAppleSink = appleAvailable;
  // Bounds the audio kept for an analyzer that is not ready yet. At 48000 Hz, 8 seconds are 384000
  // frames per channel; beyond the limit the overflow handler set below tells the bridge.
  options.maximumAppleReplaySeconds = 8.0;
  // The sink owns a share of the input, so the input lives at least as long as the fanout that
  // feeds it.
  options.primaryProviderSink = [input](const platform::PCMBuffer& buffer) { input->append(buffer); };
  options.onAppleReplayOverflow = hybridReplayOverflowHandler(sessionID);
  options.onAudioCopyFailure = [weakSelf, sessionID] {
    platform::MainLoop::shared().post([weakSelf, sessionID] {
      if (auto self = weakSelf.lock()) self->handleSpeechStreamAudioCopyFailure(sessionID);
    });
  };
  auto fanout = HybridProviderAudioFanout::make(std::move(options));

  speechStreamAudioInput_ = input;
  hybridFanout_ = fanout;
  live_.reset();
  // Without an on-device analyzer the start counts as failed from the outset, and not as one that
  // is still pending.
  hybridAppleStartupFailed_ = !appleAvailable;
  // The start of the time span that reportAttached measures up to the attached session.
  hybridStartedAt_ = referenceNow();
  if (appleAvailable) {
    startHybridAppleBridge(sessionID, *format, fanout, DevelopmentTranscriptionProvider::speechStreamTranscribe);
  }

  auto startup = std::make_shared<SpeechStreamStartup>();
  startup->controller = weakSelf;
  startup->sessionID = sessionID;
  startup->input = input;
  startup->format = *format;
  startup->applicationID = activeDestinationApplicationID_;
  startup->appleAvailable = appleAvailable;
  startup->mode = activeSpeechStreamMode_;
  startup->cancelled = makeDictationTask();
  // The controller gets its handles before the coroutine is spawned. The coroutine may run to its
  // end early, and TaskRelease can only clear a handle that is already stored; stored afterwards,
  // it would make a finished start-up look as if it were running.
  speechStreamStartupTask_ = startup->cancelled;
  speechStreamStartupEndWaiters_ = startup->endWaiters;
  speechStreamStartupCancel_ = startup->cancel;
  platform::spawnOnMain(Impl::runSpeechStreamStartup(startup), [](std::exception_ptr) {});

  // One level sample feeds both the feedback display and the voice-activity check. The recovery is
  // looked up for each sample, so the pointer is null whenever the recording has none.
  auto reporter = std::make_shared<AlternateSpeechAudioLevelReporter>([weakSelf, sessionID](LocalAudioLevelSample sample) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->publishFeedbackAudioLevel(sample.amplitudeLevel, sessionID);
    DictationVoiceActivity::observeLevel(sample.amplitudeLevel, self->supplementalRecovery_.get());
  });
  audioLevelReporter_ = reporter;
  recordStartupPhase("listening_cue_started", "provider=speechStreamTranscribe captureDuringCue=false");
  const platform::AudioFormat inputFormat = *format;
  // A false answer needs no handling here: the gate has already reported a refusal, and a stale
  // session has nothing to report. Fanout and reporter are captured by value, which keeps them
  // alive until the owner answers.
  prepareAudioCaptureForCurrentSession(sessionID, [weakSelf, sessionID, inputFormat, fanout, reporter](bool ok) {
    auto self = weakSelf.lock();
    if (!ok || !self) return;
    if (!self->capture_->startHybridProviderAudioCapture(inputFormat, fanout, reporter, sessionID, "after")) return;
    // The figures are fixed text, not read from the input. They fit together at two bytes a
    // sample: 24000 samples a second for 80 ms make 1920 samples or 3840 bytes, and 30 seconds
    // make 1440000 bytes. If the wire format changes, this text has to be changed by hand.
    Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) +
                                 " phase=capture_ready inputRate=" + rateText(inputFormat.sampleRate) +
                                 " wireRate=24000 frameDurationMilliseconds=80 frameBytes=3840 "
                                 "localBufferDurationMilliseconds=30000 localBufferBytes=1440000 senderLane=detached");
  });
}

// Returns the function that the recovering session calls for each attempt. The fields are copied
// because the reference to the start-up may not outlast the later retries. The function is a
// coroutine whose captures live in the function object, so that object must stay alive until the
// attempt has finished.
SpeechStreamRecoveringSession::Factory DictationController::Impl::recoveringAttempts(
    std::weak_ptr<DictationController> weak, SpeechStreamPreparationFactory factory,
    const SpeechStreamStartup& startup, bool serverOwned) {
  const auto format = startup.format;
  const uint64_t sessionID = startup.sessionID;
  const auto mode = startup.mode;
  const auto applicationID = startup.applicationID;
  // The first attempt may use the connection prepared ahead of the
  // start; a retry always prepares a fresh one, since a preparation made
  // meanwhile belongs to no attempt.
  auto firstAttempt = std::make_shared<bool>(true);
  return [weak, factory, format, sessionID, mode, applicationID, firstAttempt, serverOwned](
          std::shared_ptr<SpeechStreamAudioInput> input,
          SpeechStreamRealtimeSession::Callbacks callbacks)
      -> platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> {
    std::shared_ptr<SpeechStreamConnectionPreparation> connection;
    // The flag is cleared before the wait begins, so an attempt that overlaps or follows cannot
    // take the prepared connection as well. If none was prepared, the first attempt falls through
    // and makes its own.
    if (std::exchange(*firstAttempt, false)) {
      connection = SpeechStreamConnectionPreparation::fromOpaque(co_await takePrepared(weak, mode));
    }
    if (!connection) {
      auto opaque = co_await makePrepared(factory, sessionID, mode);
      connection = SpeechStreamConnectionPreparation::fromOpaque(opaque);
      if (!connection) throw SpeechStreamSessionError::invalidHandshake();
    }
    // A server-owned draft lives on the dictation service: the review's
    // mirror follows every connection of the recording.
    if (serverOwned) {
      // Locked anew because the controller may have gone during the waits above, which counts as a
      // cancellation and not as a failure. The strong reference ends with this block, so the wait
      // in startPrepared below does not keep the controller alive.
      auto self = weak.lock();
      if (!self) throw platform::CancellationError();
      auto server = std::dynamic_pointer_cast<ServerDictationConnection>(connection->connection());
      const auto review = self->dictationRecordingReview_;
      // All three are needed: a connection of the server kind, a review, and the review's remote
      // side. Going on without one would leave the mirror behind the recording, so the attempt
      // fails instead.
      if (!server || !review || !review->remote()) throw SpeechStreamSessionError::invalidHandshake();
      if (const auto& trace = review->feedbackTrace()) server->bindRecordingHistory(trace->id());
      review->remote()->bind(server);
    }
    co_return co_await SpeechStreamRealtimeSession::startPrepared(connection, format, sessionID, mode,
                                                                  applicationID, std::move(input),
                                                                  std::move(callbacks));
  };
}

// Each callback acts only for this session and only while the controller
// lives.
SpeechStreamRealtimeSession::Callbacks DictationController::Impl::callbacksOf(std::weak_ptr<DictationController> weak,
                                                                              uint64_t sessionID) {
  // The same set serves both paths: handed straight to a single session, or copied into the
  // callbacks of a recovering one. The handlers get the session number, as the controller may have
  // moved on by the time they are called.
  SpeechStreamRealtimeSession::Callbacks callbacks;
  callbacks.onFailure = [weak, sessionID](const SpeechStreamSessionError& error) {
    if (auto self = weak.lock()) self->handleSpeechStreamFailure(error, sessionID);
  };
  callbacks.onPartial = [weak, sessionID](const std::string& text) {
    if (auto self = weak.lock()) self->consumeSpeechStreamPartial(text, sessionID);
  };
  callbacks.onCheckpoint = [weak, sessionID](const SpeechStreamTurnCheckpoint& checkpoint) {
    if (auto self = weak.lock()) self->consumeSpeechStreamCheckpoint(checkpoint, sessionID, true);
  };
  callbacks.onObservation = [weak, sessionID](const SpeechStreamTranscriptObservation& observation) {
    if (auto self = weak.lock()) self->consumeSpeechStreamObservation(observation, sessionID);
  };
  return callbacks;
}

bool DictationController::Impl::isCurrent(const SpeechStreamStartup& startup,
                                          const std::shared_ptr<DictationController>& self) {
  // The null check comes first and guards the member reads after it. Finishing and recovering
  // count as current, because a recording stopped before its connection was ready still has audio
  // to deliver. For session 7 in finishing the result is true; once session 8 has begun it is
  // false for 7 in any state.
  return self && !startup.cancelled->isCancelled() && startup.sessionID == self->currentSessionID_ &&
         self->activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe &&
         (self->state_ == State::requestingPermission || self->state_ == State::recording ||
          self->state_ == State::finishing || self->state_ == State::recovering);
}

// An in-memory journal is made at once; a durable one off the main thread.
// None when the start-up went stale while it was made.
platform::Task<std::optional<std::shared_ptr<SpeechStreamRecoveryJournal>>> DictationController::Impl::journalFor(
    std::shared_ptr<SpeechStreamStartup> startup, std::shared_ptr<DictationController> self) {
  std::shared_ptr<SpeechStreamRecoveryJournal> journal;
  // Captures locals by reference, which holds because they live in this coroutine's frame and the
  // frame stays in place while it waits. The in-memory path passes an empty `resume` and relies on
  // the journal being delivered before makeRecoveryJournal returns.
  std::function<void(std::function<void()>)> makeJournal = [&](std::function<void()> resume) {
    self->makeRecoveryJournal([&journal, resume](std::shared_ptr<SpeechStreamRecoveryJournal> made) {
      journal = std::move(made);
      if (resume) resume();
    });
  };
  if (!self->durableRecoveryEnabled()) {
    makeJournal({});
  } else {
    co_await platform::awaitCallback(makeJournal);
    self = startup->controller.lock();
    // An empty optional means only that the start-up went stale. The caller must test it before it
    // uses the pointer inside.
    if (!isCurrent(*startup, self)) co_return std::nullopt;
    // A journal asked for as durable may still come back without a durable part, so expiry is
    // armed only when there is one.
    if (journal->durable()) self->recovery_->armExpiry(journal->durable());
  }
  co_return journal;
}

SpeechStreamRecoveringSession::Callbacks DictationController::Impl::recoveringCallbacks(
    std::weak_ptr<DictationController> weak, uint64_t sessionID,
    const SpeechStreamRealtimeSession::Callbacks& sessionCallbacks) {
  SpeechStreamRecoveringSession::Callbacks callbacks;
  callbacks.onPartial = sessionCallbacks.onPartial;
  callbacks.onCheckpoint = sessionCallbacks.onCheckpoint;
  callbacks.onObservation = sessionCallbacks.onObservation;
  callbacks.onFailure = sessionCallbacks.onFailure;
  // The session is compared here because noticeSpeechStreamRecovery takes no number and could not
  // tell a late notice of an older recording from a current one.
  callbacks.onRecovery = [weak, sessionID](bool reconnecting) {
    auto self = weak.lock();
    if (!self || sessionID != self->currentSessionID_) return;
    self->noticeSpeechStreamRecovery(reconnecting);
  };
  return callbacks;
}

platform::Task<void> DictationController::Impl::runSpeechStreamStartup(std::shared_ptr<SpeechStreamStartup> startup) {
  const uint64_t sessionID = startup->sessionID;
  auto current = [startup](const std::shared_ptr<DictationController>& self) { return isCurrent(*startup, self); };
  // However the task ends, the controller no longer counts it as running.
  const TaskRelease release{startup->controller, startup->cancelled, startup->endWaiters};
  std::shared_ptr<void> prepared;
  bool reviewed = false;
  {
    // The strong reference is confined to this block. The same pattern runs through the whole
    // coroutine: lock, read, let go before a wait, then lock and check again.
    auto self = startup->controller.lock();
    if (!self) co_return;
    reviewed = self->dictationRecordingReview_ != nullptr;
  }
  // With a review, the prepared connection is left for the first attempt of the recovering
  // session, which takes it itself.
  if (!reviewed) prepared = co_await takePrepared(startup->controller, startup->mode);
  auto self = startup->controller.lock();
  // The connection taken above now belongs to this coroutine alone, so a stale start has to close
  // it before leaving.
  if (!current(self)) {
    if (auto connection = SpeechStreamConnectionPreparation::fromOpaque(prepared))
      connection->cancel(kStaleRecordingStartup);
    co_return;
  }
  // Copied out of the controller, as it is used after `self` has been released.
  auto factory = self->speechStreamPreparationFactory_;

  std::weak_ptr<DictationController> weak = startup->controller;
  const auto sessionCallbacks = callbacksOf(weak, sessionID);

  try {
    if (reviewed) {
      const auto made = co_await journalFor(startup, self);
      if (!made) co_return;
      const auto journal = *made;
      auto makeAttempt = recoveringAttempts(weak, factory, *startup, self->serverOwnedDictation_);
      auto recovering = SpeechStreamRecoveringSession::make(startup->input, sessionID, journal, kRecoveringSessionRetries,
                                                            kRecoveringAttemptTimeout, "", makeAttempt,
                                                            recoveringCallbacks(weak, sessionID, sessionCallbacks),
                                                            platform::Runtime::clock());
      // Stored before the attempt is opened, so the controller can already reach the session while
      // it is still connecting. In the branch without a review the session is stored only once it
      // has started.
      self->speechStreamSession_ = recovering;
      self.reset();
      co_await recovering->openAttempt();
      self = startup->controller.lock();
      if (!current(self)) {
        recovering->cancel();
        co_return;
      }
      // A first attempt that failed has reported it through the session's
      // failure callback already: a second report would act on it twice.
      if (recovering->failure()) co_return;
    } else {
      // Nothing was prepared ahead, or nothing could be taken, so a connection is made now. That
      // adds another wait, and with it another check and another connection to close if the start
      // went stale.
      if (!prepared) {
        self.reset();
        prepared = co_await makePrepared(factory, sessionID, startup->mode);
        self = startup->controller.lock();
        if (!current(self)) {
          if (auto connection = SpeechStreamConnectionPreparation::fromOpaque(prepared))
            connection->cancel(kStaleRecordingStartup);
          co_return;
        }
      }
      auto connection = connectionOf(prepared);
      self.reset();
      auto session = co_await SpeechStreamRealtimeSession::startPrepared(
          connection, startup->format, sessionID, startup->mode, startup->applicationID, startup->input,
          sessionCallbacks, startup->cancel.token());
      // The session may have come up just as the recording was replaced. It is not stored on the
      // controller yet, so nobody else could cancel it.
      self = startup->controller.lock();
      if (!current(self)) {
        session->cancel();
        co_return;
      }
      self->speechStreamSession_ = session;
    }
  } catch (const platform::CancellationError&) {
    // A cancelled start ends quietly; the TaskRelease above still clears the handle and resumes
    // the waiters.
    co_return;
  } catch (...) {
    const auto error = speechStreamErrorOf(std::current_exception(),
                                                          SpeechStreamSessionError::Kind::transportFailed);
    // A start the user already called off reports nothing.
    auto self = startup->controller.lock();
    // `self` is locked afresh here, since the one inside the try block is out of reach and may
    // have been released when the exception came.
    if (current(self)) self->handleSpeechStreamFailure(error, sessionID);
    co_return;
  }
  // Both branches arrive here with `self` locked and checked and with speechStreamSession_ set, as
  // reportAttached requires. Every other outcome has returned before.
  reportAttached(*self, *startup);
}

void DictationController::Impl::reportAttached(DictationController& self, const SpeechStreamStartup& startup) {
  const uint64_t sessionID = startup.sessionID;
  if (self.networkQualityTracker_) {
    // Whole milliseconds with the fraction cut off: a start about 0.8504 seconds ago gives 850.
    // Without a start time the tracker is told 0.
    const int64_t elapsed =
        self.hybridStartedAt_ ? static_cast<int64_t>((referenceNow() - *self.hybridStartedAt_) * 1000.0) : 0;
    self.networkQualityTracker_->markConnectionOpened(sessionID, elapsed, "dictation_attached",
                                                      self.speechStreamSession_->isRecoveryPending());
  }
  Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) +
                               " phase=controller_attached mode=" + modeLogName(startup.mode) +
                               " appleProvisional=" + boolText(startup.appleAvailable));
  DiagnosticTimeline::emit("dictation_attached", "OnboardingSystem", {{"session", std::to_string(sessionID)}},
                           Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
}

}  // namespace rz
