// The alternate speech provider's recording start: the session's connection
// (AlternateSpeechProviderSession), the streamer with its recovery recording
// and continuity journal, the session's sender and receiver, capture after
// the owner's gate, and the wait for the connection once capture runs.

#include <utility>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAudioPreparationGate.h"
#include "dictation/DictationController.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AlternateSpeechAudioStreamer.h"

namespace rz {

namespace {

// The task runs later, when the session may have ended, so whatever is posted has to look up the
// controller and check the session again.
void postToMain(std::function<void()> task) { platform::MainLoop::shared().post(std::move(task)); }

}  // namespace

// ---- Start

std::shared_ptr<HybridProviderAudioFanout> DictationController::armAlternateSpeechOnDeviceBridge(
    uint64_t sessionID, const platform::AudioFormat& format,
    const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer) {
  const std::string session = std::to_string(sessionID);
  // Weak because the controller holds the fan-out and the fan-out holds these callbacks; a strong
  // pointer would close the circle and keep both alive.
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  std::shared_ptr<HybridProviderAudioFanout> fanout;
  if (DictationProviderPreparation::usesAppleProvisionalBridge(activeTranscriptionProvider_,
                                                                appleSpeechAvailabilityProvider_())) {
    HybridProviderAudioFanout::Options options;
    options.inputFormat = format;
    // The fan-out exists before the analyzer is started below, so it is told to wait for that
    // sink. The replay for it is capped at 8.0 seconds, which at 48,000 frames a second is 384,000
    // frames; running over goes to the on-device lane's own handler.
    options.awaitsAppleSink = true;
    options.maximumAppleReplaySeconds = 8.0;
    // Holds the streamer strongly, so it lives as long as the fan-out does, even once the
    // controller has let go of it.
    options.primaryProviderSink = [streamer](const platform::PCMBuffer& buffer) { streamer->append(buffer); };
    options.onAppleReplayOverflow = onDevice_->replayOverflowHandler(sessionID);
    options.onAudioCopyFailure = [weakSelf, sessionID] {
      postToMain([weakSelf, sessionID] {
        auto self = weakSelf.lock();
        // Checked after the hop, not before: a copy failure from an earlier session must not end
        // the one now recording.
        if (!self || sessionID != self->currentSessionID_ ||
            self->activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::alternateSpeech)
          return;
        Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                                         " phase=audio_copy_failed primaryProvider=alternateSpeech "
                                         "bothProvidersIncomplete=true",
                                     DiagnosticLevel::error);
        self->fail("We couldn’t use your microphone. Check it’s connected and try again.", false);
      });
    };
    fanout = HybridProviderAudioFanout::make(std::move(options));
    // Stored, with the authority flag lowered and the lane armed, before the lane is started
    // below, so that a start that answers at once already finds this recording's state.
    hybridFanout_ = fanout;
    live_.setAuthorityEstablished(false);
    onDevice_->armForRecording(false);
    Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                 " phase=transcription_bridge_armed appleProvisional=true "
                                 "turnAuthority=alternateSpeech");
    onDevice_->start(sessionID, format, fanout, DevelopmentTranscriptionProvider::alternateSpeech, *preparation_);
  } else {
    // Drops any fan-out left from an earlier recording. With no on-device text to give way, the
    // server's transcript has authority from the outset, and the lane is marked as failed so that
    // it does not pass for one still starting.
    hybridFanout_.reset();
    live_.setAuthorityEstablished(true);
    onDevice_->markStartupFailed();
    Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                 " phase=transcription_bridge_unavailable alternateSpeechContinues=true");
  }
  // Null when there is no bridge, which tells capture to feed the streamer directly.
  return fanout;
}

void DictationController::startAlternateSpeechRecording(uint64_t sessionID) {
  const std::string session = std::to_string(sessionID);
  Diagnostics::shared().record("[AlternateSpeechEndpointing] session=" + session +
                               " phase=activated mode=" +
                               AlternateSpeechProviderSession::modeName(activeStreamingConfiguration_) +
                               " endpoint=" + AlternateSpeechProviderSession::endpointPath(activeStreamingConfiguration_) +
                               " localSilenceAutoFinalize=false");
  // Reset before connecting, so that a connection that fails early meets the ladder of this
  // recording and not the state of the last one.
  repairLadder().beginRecording();
  alternate_->connect(sessionID, activeStreamingConfiguration_);
  // The connection is already under way while the microphone opens, so the two waits overlap
  // instead of adding up. An empty format ends the start here, before a streamer or a recovery
  // recording exists.
  const auto format = runMicrophoneStep();
  if (!format) return;
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  const uint64_t generation = alternate_->transportGeneration();

  // The recovery recording keeps the session's audio; the live stream does
  // not depend on it.
  auto writer = alternate_->makeRecoveryWriter(sessionID);

  // Shared by the streamer's block callback, which appends to it, and by the controller, which
  // keeps it for reading the metrics later.
  auto metrics = std::make_shared<AudioSpeechMetricsRecorder>();
  // Called off the main thread (the capture thread): hops to the main loop.
  auto onStreamerFailure = [weakSelf, sessionID, generation](const std::string& message, bool queueUnavailable) {
    // The one flag picks both the diagnostic and whether the recording is to be recovered: true
    // gives audio_queue_unavailable with recovery, false gives audio_conversion_failed without it.
    // Keep the two in step.
    postToMain([weakSelf, sessionID, generation, message, queueUnavailable] {
      if (auto self = weakSelf.lock())
        self->consumeAlternateSpeechFailure(sessionID, generation, message,
                                            queueUnavailable ? "audio_queue_unavailable" : "audio_conversion_failed",
                                            "streamingSend", queueUnavailable, false);
    });
  };
  std::shared_ptr<AlternateSpeechAudioStreamer> streamer;
  try {
    streamer = std::make_shared<AlternateSpeechAudioStreamer>(
        *format, [metrics](std::span<const uint8_t> block) { metrics->append(block); }, writer, nullptr,
        onStreamerFailure);
  } catch (const AlternateSpeechAudioStreamer::ConverterUnavailable& error) {
    // Capture has not begun, so the recording holds nothing worth keeping. The writer may be null,
    // since the stream can run without one.
    if (writer) writer->discard();
    fail(error.what(), false);
    return;
  }
  audioStreamer_ = streamer;
  // Bound to this session's id, so a late sample is still reported under the recording it came
  // from.
  auto reporter = std::make_shared<AlternateSpeechAudioLevelReporter>(clock_, [weakSelf, sessionID](LocalAudioLevelSample sample) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (self->networkQualityTracker_) self->networkQualityTracker_->observeAudioLevel(sessionID, sample.amplitudeLevel);
    self->publishFeedbackAudioLevel(sample.amplitudeLevel, sessionID);
  });
  audioLevelReporter_ = reporter;

  // Built before capture starts, since the tap needs to know whether audio goes through a fan-out.
  auto fanout = armAlternateSpeechOnDeviceBridge(sessionID, *format, streamer);

  audioStreamerMetrics_ = metrics;
  // The lanes run before capture does, so the first audio finds a sender in place even if the
  // connection is still opening.
  alternate_->startLanes(sessionID, streamer);

  recordStartupPhase("listening_cue_started", "network=parallel captureDuringCue=false");
  const platform::AudioFormat inputFormat = *format;
  // The callback keeps the streamer, fan-out and reporter alive until the gate answers, but holds
  // the controller weakly. A refusal, or a controller that is gone, leaves capture unstarted.
  audioGate_->prepare(sessionID, [weakSelf, sessionID, inputFormat, streamer, fanout, reporter](bool ok) {
    auto self = weakSelf.lock();
    if (!ok || !self) return;
    self->recordStartupPhase("listening_cue_finished", "network=parallel captureDuringCue=false");
    if (!self->capture_->startAudioCapture(inputFormat, streamer, fanout, reporter, sessionID, "after")) return;
    // Passes the time capture began, not the time of this call: with capture at 1000.0 and this
    // line reached at 1000.2, it hands over 1000.0. The clock's present time stands in when no
    // start was noted.
    self->alternate_->awaitConnection(sessionID, self->recordingStartedAt_.value_or(self->clock_.referenceDateSeconds()));
  });
}

}  // namespace rz
