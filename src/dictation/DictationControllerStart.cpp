// The recording start of the dictation controller: the session set-up, the
// microphone step and the owner's audio-preparation gate that every provider
// passes (DictationAudioPreparationGate), the speech-stream start (its stream
// and start-up task are SpeechStreamProviderSession's), and the on-device
// analyzer's start. The alternate provider's start is DictationAlternateLane's.

#include <cmath>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/DictationStreamFailures.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/DictationVoiceActivity.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationAudioPreparationGate.h"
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
#include "platform/text.h"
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

constexpr const char* kMicrophoneUnavailableText = "We couldn’t use your microphone. Check it’s connected and try again.";


std::string rateText(double rate) { return std::to_string(static_cast<int64_t>(std::trunc(rate))); }

std::string providerSource(DevelopmentTranscriptionProvider provider) {
  switch (provider) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: return "s01";
    case DevelopmentTranscriptionProvider::speechStreamTranscribe: return "s02";
    default: return "s03";
  }
}

}  // namespace

// ---- Session set-up

void DictationController::startRecording() {
  activeDestinationApplicationID_ = observer_->destinationApplication();
  alternate_->cancelPingProbe("session_replaced");
  const uint64_t sessionID = ++currentSessionID_;
  const std::string session = std::to_string(sessionID);
  // The trace was begun by the start that led here.
  feedback_.trace()->append("recording_started", {{"session", session}});
  completer_->endSession();
  // A restored run's wording belongs to that run only.
  recovery_->beginRecording();
  activeTranscriptionProvider_ = configuration_.transcriptionProvider;
  feedback_.trace()->append("configuration",
                            {{"source", providerSource(activeTranscriptionProvider_)}, {"session", session}});
  speechStream_->beginRecording(configuration_.speechStreamMode);
  activeTrailingCaptureMilliseconds_ = configuration_.trailingCaptureMilliseconds;
  alternate_->beginRecording(DictationAlternateLane::effectiveStreamingConfiguration(
      activeTranscriptionProvider_, configuration_.streamingConfiguration));
  if ((activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech ||
       activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe) &&
      configuration_.networkQualityTracker) {
    // Before the observer's first report the path is unknown, which never
    // counts as unavailable; the tracker takes the next change.
    configuration_.networkQualityTracker->beginSession(sessionID, configuration_.networkPathObserver ? configuration_.networkPathObserver->currentSnapshot()
                                                                         : NetworkPathSnapshot::unknown());
  }
  const std::string provider = developmentTranscriptionProviderName(activeTranscriptionProvider_);
  Diagnostics::shared().record("[TranscriptionProvider] session=" + session + " phase=activated provider=" + provider);
  Diagnostics::shared().record("[AudioTail] session=" + session + " phase=activated durationMilliseconds=" +
                               std::to_string(activeTrailingCaptureMilliseconds_));
  recovery_->holdRecording(nullptr);
  explicitFinishRequestedAt_.reset();
  recovery_->attempts().advanceGeneration();

  switch (activeTranscriptionProvider_) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: {
      std::weak_ptr<DictationController> weakSelf = weak_from_this();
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
    default:
      if (configuration_.preparedAlternateSpeechConnection) {
        if (auto prepared = configuration_.preparedAlternateSpeechConnection())
          alternate_->session().setPreparedConnection(std::move(*prepared));
      }
      alternate_->start(sessionID);
      return;
  }
}

// ---- Microphone step and gate

std::optional<platform::AudioFormat> DictationController::runMicrophoneStep() {
  // The observation lives as long as the engine it watches is the
  // controller's; a later start replaces it.
  microphoneEngineObservation_ =
      std::make_unique<MicrophoneEngineObservation>(microphone_->engine(), Diagnostics::shared().activeWorkflowID());
  startup_.recordPhase("microphone_input_begin", std::nullopt);
  platform::AudioEngine* engine = nullptr;
  try {
    engine = &microphone_->selectedInput();
  } catch (const std::exception& error) {
    Diagnostics::shared().record("[MicrophoneInput] phase=capture_rejected routeVerified=false");
    fail(error.what(), false);
    return std::nullopt;
  }
  const platform::AudioFormat format = engine->inputPCMFormat();
  startup_.recordPhase("microphone_input_ready", std::nullopt);
  DiagnosticTimeline::emit("audio_input_format", "OnboardingSystem",
                           {{"sampleRate", rateText(format.sampleRate)},
                            {"channelCount", std::to_string(format.channelCount)}},
                           Diagnostics::shared().activeWorkflowID(), DiagnosticHistorySink::shared());
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    fail(kMicrophoneUnavailableText, false);
    return std::nullopt;
  }
  capture_->removeInputTapIfNeeded();
  return format;
}

bool DictationController::awaitsAudioCapture(uint64_t sessionID) const {
  return sessionID == currentSessionID_ && !dictationTaskCancelled(startupTask_) &&
         (state_ == State::requestingPermission || state_ == State::recording);
}


// ---- Speech stream

// The speech stream's audio input, feeding the batch recovery's capture
// when there is one; none when it cannot be made (the session then failed).
std::shared_ptr<SpeechStreamAudioInput> DictationController::makeSpeechStreamAudioInput(
    uint64_t sessionID, const platform::AudioFormat& format) {
  // A whole copy of the recording beside the stream: a stream that fails for
  // good can still be transcribed in one upload. Without it the dictation
  // goes on, only less recoverable.
  if (!supplementalRecovery_ && configuration_.supplementalRecoveryFactory) {
    SupplementalRecoveryContext context;
    context.sessionID = sessionID;
    context.provider = developmentTranscriptionProviderName(activeTranscriptionProvider_);
    if (const auto trace = feedback_.trace()) context.feedbackTraceID = trace->id();
    context.streamAudio = recovery_->nextJournalAudio();
    try {
      supplementalRecovery_ = configuration_.supplementalRecoveryFactory(context);
    } catch (const std::exception&) {
      Diagnostics::shared().record("[DictationBackupRecovery] session=" + std::to_string(sessionID) +
                                       " phase=capture_unavailable",
                                   DiagnosticLevel::warning);
    }
  }
  // The diagnostic copy is filed under the recording its feedback trace
  // names.
  std::string recording;
  if (const auto trace = feedback_.trace()) recording = platform::lowercased(trace->id());
  // The recovery's capture is fixed for the recording now; the audio path
  // reaches it without the controller.
  try {
    return speechStream_->makeAudioInput(sessionID, format,
                                         supplementalRecovery_ ? supplementalRecovery_->capture() : nullptr,
                                         configuration_.diagnosticAudioArchive, recording);
  } catch (const SpeechStreamSessionError& error) {
    fail(error.userText(), false);
    return nullptr;
  }
}

void DictationController::startSpeechStreamRecording(uint64_t sessionID) {
  const auto format = runMicrophoneStep();
  if (!format) return;
  review_->begin(sessionID);
  startup_.recordPhase("recording_review_ready", std::nullopt);

  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto input = makeSpeechStreamAudioInput(sessionID, *format);
  if (!input) return;
  const bool appleAvailable = configuration_.appleSpeechAvailabilityProvider();

  HybridProviderAudioFanout::Options options;
  options.inputFormat = *format;
  options.awaitsAppleSink = appleAvailable;
  options.maximumAppleReplaySeconds = 8.0;
  options.primaryProviderSink = [input](const platform::PCMBuffer& buffer) { input->append(buffer); };
  // Where the input's frames are also journaled and sent.
  options.processingQueue = &speechStreamCaptureQueue();
  options.onAppleReplayOverflow = onDevice_->replayOverflowHandler(sessionID);
  // The runner outlives the controller, so the render thread may hold it.
  options.onAudioCopyFailure = [weakSelf, sessionID, &mainThread = mainThread_] {
    mainThread.post([weakSelf, sessionID] {
      if (auto self = weakSelf.lock()) self->failures_->audioCopyFailed(sessionID);
    });
  };
  auto fanout = HybridProviderAudioFanout::make(std::move(options));

  hybridFanout_ = fanout;
  live_.reset();
  onDevice_->armForRecording(!appleAvailable);
  if (appleAvailable) {
    onDevice_->start(sessionID, *format, fanout, DevelopmentTranscriptionProvider::speechStreamTranscribe,
                     *preparation_);
  }
  speechStream_->start({sessionID, *format, activeDestinationApplicationID_, appleAvailable, configuration_.serverOwnedDictation});

  auto reporter = std::make_shared<AlternateSpeechAudioLevelReporter>(clock_, [weakSelf, sessionID](LocalAudioLevelSample sample) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (const auto& tracker = self->configuration_.networkQualityTracker)
      tracker->observeAudioLevel(sessionID, sample.amplitudeLevel);
    self->feedback_.publishAudioLevel(sample.amplitudeLevel, sessionID);
    DictationVoiceActivity::observeLevel(sample.amplitudeLevel, self->supplementalRecovery_.get());
  }, mainThread_);
  alternate_->holdLevelReporter(reporter);
  startup_.recordPhase("listening_cue_started", "provider=speechStreamTranscribe captureDuringCue=false");
  const platform::AudioFormat inputFormat = *format;
  audioGate_->prepare(sessionID, [weakSelf, sessionID, inputFormat, fanout, reporter](bool ok) {
    auto self = weakSelf.lock();
    if (!ok || !self) return;
    if (!self->capture_->startHybridProviderAudioCapture(inputFormat, fanout, reporter, sessionID, "after")) return;
    Diagnostics::shared().record("[SpeechStream] session=" + std::to_string(sessionID) +
                                 " phase=capture_ready inputRate=" + rateText(inputFormat.sampleRate) +
                                 " wireRate=24000 frameDurationMilliseconds=80 frameBytes=3840 "
                                 "localBufferDurationMilliseconds=30000 localBufferBytes=1440000 senderLane=detached");
  });
}

}  // namespace rz
