/*
 * Connects a dictation recording to a streaming speech provider and decides how it ends when the
 * transport fails. Captured buffers go to a streamer that feeds the session's sender; provider
 * events come back through the events object, and the finish object settles the end of the
 * recording. Those two reach the host, the session and each other through closures built in the
 * constructor. A recording goes through beginRecording, then start, and resetTransport drops its
 * pieces. Work from the capture thread hops to the main runner, where session ID and phase are
 * checked again, because the recording may have moved on.
 */
#include "dictation/DictationAlternateLane.h"

#include <utility>

#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "dictation/NetworkQualitySignals.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "providers/AlternateSpeechAudioStreamer.h"

namespace rz {

namespace {

using Provider = DevelopmentTranscriptionProvider;

// Spelled out because std::to_string on a bool gives 1 or 0, while the diagnostic lines carry true
// or false.
std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

DictationAlternateLane::DictationAlternateLane(Host& host, std::weak_ptr<void> owner, const platform::Clock& clock,
                                               platform::Scheduler& scheduler, platform::TaskRunner& mainRunner,
                                               Settings settings)
    : host_(host),
      owner_(std::move(owner)),
      clock_(clock),
      scheduler_(scheduler),
      mainRunner_(mainRunner),
      tracker_(std::move(settings.networkQualityTracker)),
      pingProbe_(scheduler, mainRunner) {
  // The session takes the lane twice, once per interface it implements: one for transport
  // callbacks, one for the repair ladder's questions about the recording.
  AlternateSpeechProviderSession::Host& sessionHost = *this;
  AlternateSpeechRepairLadder::Host& repairHost = *this;
  session_ = std::make_shared<AlternateSpeechProviderSession>(sessionHost, repairHost, owner_, scheduler_, mainRunner_,
                                                             std::move(settings.connections),
                                                             std::move(settings.accessToken));
  // The closures look up session_, events_ and finish_ when they run, not when they are built.
  // That is why events_ can refer to finish_, which is created one line later.
  makeEvents();
  makeFinish();
}

DictationAlternateLane::~DictationAlternateLane() {
  // The session's lanes are stopped before the journal is ended, so the sender is already told to
  // stop when the stream's end wakes it.
  session_->stopLanes();
  // A sender waiting for audio takes its next step only when the stream
  // moves; it holds the streamer that feeds it, so the stream is ended here.
  if (streamer_) streamer_->journal().finish();
}

// The configured streaming settings apply to two providers. Any other provider gets a
// default-constructed configuration, whatever the user configured.
AlternateSpeechStreamingConfiguration DictationAlternateLane::effectiveStreamingConfiguration(
    DevelopmentTranscriptionProvider provider, const AlternateSpeechStreamingConfiguration& configured) {
  switch (provider) {
    case Provider::alternateSpeech:
    case Provider::retiredSpeechV2Realtime: return configured;
    default: return AlternateSpeechStreamingConfiguration{};
  }
}

void DictationAlternateLane::postWhileOwnerLives(std::function<void(DictationAlternateLane&)> task) {
  // Only the weak owner is consulted before the lane is touched: if the owner is gone, the raw
  // this may dangle and the task is dropped. The locked pointer is held until the task returns, so
  // the lane cannot be destroyed halfway through it.
  mainRunner_.post([owner = owner_, this, task = std::move(task)] {
    // The lane lives as long as its owner.
    if (auto alive = owner.lock()) task(*this);
  });
}

// ---- Start

void DictationAlternateLane::beginRecording(const AlternateSpeechStreamingConfiguration& configuration) {
  // State left from the previous recording is cleared in the session, the events and the finish
  // before the new configuration is stored. The closures read configuration_ at call time, so the
  // new mode takes effect without rebuilding them.
  session_->beginRecording();
  events_->reset();
  finish_->reset();
  configuration_ = configuration;
}

// Returns the fanout that splits captured audio between the provider's streamer and the Apple
// lane, or null when no Apple bridge is used. It also sets the authority flag, which later decides
// whether Apple's text may still stand in for the provider's.
std::shared_ptr<HybridProviderAudioFanout> DictationAlternateLane::armOnDeviceBridge(
    uint64_t sessionID, const platform::AudioFormat& format,
    const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer) {
  const std::string session = std::to_string(sessionID);
  auto& onDevice = host_.onDeviceLane();
  if (!DictationProviderPreparation::usesAppleProvisionalBridge(host_.provider(),
                                                                 host_.appleSpeechAvailable())) {
    // Without a bridge there is nobody to compete for the turn, so authority is granted at once
    // and the on-device lane is marked as failed. Either mark alone sends finishWithAppleOrRecover
    // straight to preserving the recording instead of waiting for Apple.
    host_.adoptFanout(nullptr);
    host_.setAuthorityEstablished(true);
    onDevice.markStartupFailed();
    Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                 " phase=transcription_bridge_unavailable alternateSpeechContinues=true");
    return nullptr;
  }
  HybridProviderAudioFanout::Options options;
  options.inputFormat = format;
  // The Apple side is attached after capture may have begun, so the fanout is told to expect it.
  // The replay is limited to 8 seconds; exceeding it goes to the on-device lane's handler, bound
  // to this session.
  options.awaitsAppleSink = true;
  options.maximumAppleReplaySeconds = 8.0;
  // The sink holds a shared pointer, so the fanout keeps the streamer alive even after the lane
  // has released its own.
  options.primaryProviderSink = [streamer](const platform::PCMBuffer& buffer) { streamer->append(buffer); };
  options.onAppleReplayOverflow = onDevice.replayOverflowHandler(sessionID);
  // Called on the capture thread.
  options.onAudioCopyFailure = [this, sessionID] {
    postWhileOwnerLives([sessionID](DictationAlternateLane& lane) {
      // Tested on the main thread, after the hop: by then another session may have started or the
      // provider may have changed, and a late copy failure must not fail that recording.
      if (sessionID != lane.host_.currentSessionID() || !lane.runsOnAlternateSpeech()) return;
      Diagnostics::shared().record("[HybridTranscription] session=" + std::to_string(sessionID) +
                                       " phase=audio_copy_failed primaryProvider=alternateSpeech "
                                       "bothProvidersIncomplete=true",
                                   DiagnosticLevel::error);
      lane.host_.fail("We couldn’t use your microphone. Check it’s connected and try again.");
    });
  };
  auto fanout = HybridProviderAudioFanout::make(std::move(options));
  host_.adoptFanout(fanout);
  // Authority starts out open: until the provider establishes it, Apple's result may still be used
  // as the fallback. The flag, the fanout and the on-device lane are all set before the bridge
  // starts, so its callbacks find them in place.
  host_.setAuthorityEstablished(false);
  onDevice.armForRecording(false);
  Diagnostics::shared().record("[HybridTranscription] session=" + session +
                               " phase=transcription_bridge_armed appleProvisional=true "
                               "turnAuthority=alternateSpeech");
  host_.startOnDeviceBridge(sessionID, format, fanout);
  return fanout;
}

// Brings up the network, the microphone, the streamer and the on-device bridge, then hands over to
// an asynchronous capture preparation. A step that fails returns early, so later steps can rely on
// a valid format and streamer.
void DictationAlternateLane::start(uint64_t sessionID) {
  const std::string session = std::to_string(sessionID);
  Diagnostics::shared().record("[AlternateSpeechEndpointing] session=" + session + " phase=activated mode=" +
                               AlternateSpeechProviderSession::modeName(configuration_) +
                               " endpoint=" + AlternateSpeechProviderSession::endpointPath(configuration_) +
                               " localSilenceAutoFinalize=false");
  repairLadder().beginRecording();
  // Connecting comes before the microphone is opened, so the network handshake overlaps with audio
  // setup. The wait for its result comes at the very end, once capture is running.
  session_->connect(sessionID, configuration_);
  const auto format = host_.openMicrophone();
  if (!format) return;
  // Read after connect and carried by each streamer failure, so the events object can tell which
  // transport the failure belongs to.
  const uint64_t generation = session_->transportGeneration();

  // The recovery recording keeps the session's audio; the live stream does
  // not depend on it.
  auto writer = session_->makeRecoveryWriter(sessionID);

  // Shared between the streamer's block callback, which adds to it, and streamerMetrics_, which is
  // read for snapshots. The recorder has its own lock, so the two may be on different threads.
  auto metrics = std::make_shared<AudioSpeechMetricsRecorder>();
  // Called on the capture thread: hops to the main runner.
  auto onStreamerFailure = [this, sessionID, generation](const std::string& message, bool queueUnavailable) {
    // The message is copied into the task, because the reference passed on the capture thread may
    // be gone by the time the main runner gets to it.
    postWhileOwnerLives([sessionID, generation, message, queueUnavailable](DictationAlternateLane& lane) {
      // A full queue means the provider stopped taking audio in time; a
      // failed conversion is this side's.
      NetworkFailureSignal signal;
      signal.stage = NetworkTransportStage::streamingSend;
      if (queueUnavailable) {
        signal.kind = NetworkFailureSignal::Kind::responseTimeout;
      } else {
        signal.kind = NetworkFailureSignal::Kind::serviceError;
        signal.serviceCategory = "audio_conversion";
      }
      // A full queue is reported as recoverable for the current recording, a failed conversion is
      // not: a new connection would not change how this side converts audio. The signal lives on
      // this stack frame and is passed by pointer for the duration of the call.
      lane.consumeFailure(sessionID, generation, message,
                          queueUnavailable ? "audio_queue_unavailable" : "audio_conversion_failed", "streamingSend",
                          queueUnavailable, false, &signal);
    });
  };
  std::shared_ptr<AlternateSpeechAudioStreamer> streamer;
  try {
    streamer = std::make_shared<AlternateSpeechAudioStreamer>(
        *format, [metrics](std::span<const uint8_t> block) { metrics->append(block); }, writer, nullptr,
        onStreamerFailure);
  } catch (const AlternateSpeechAudioStreamer::ConverterUnavailable& error) {
    // With no converter no audio would ever reach the recovery file, so it is thrown away before
    // the recording fails. The writer may be null, since a recording can go on without one.
    if (writer) writer->discard();
    host_.fail(error.what());
    return;
  }
  streamer_ = streamer;
  // The reporter is held by the lane, and the lane lives as long as its owner. A strong capture in
  // the callback would close that circle and keep all of them alive.
  std::weak_ptr<void> owner = owner_;
  auto reporter =
      std::make_shared<AlternateSpeechAudioLevelReporter>(clock_, [this, owner, sessionID](LocalAudioLevelSample sample) {
        auto alive = owner.lock();
        if (!alive) return;
        if (tracker_) tracker_->observeAudioLevel(sessionID, sample.amplitudeLevel);
        host_.publishAudioLevel(sample.amplitudeLevel, sessionID);
      }, mainRunner_);
  levelReporter_ = reporter;

  auto fanout = armOnDeviceBridge(sessionID, *format, streamer);

  streamerMetrics_ = metrics;
  session_->startLanes(sessionID, streamer);

  host_.recordStartupPhase("listening_cue_started", "network=parallel captureDuringCue=false");
  const platform::AudioFormat inputFormat = *format;
  // Capture starts in the callback, after the listening cue, so the cue is not part of the
  // recording. The callback holds the streamer, fanout and reporter itself, and does nothing if
  // preparation failed or the owner is gone.
  host_.prepareAudioCapture(sessionID, [this, owner, sessionID, inputFormat, streamer, fanout, reporter](bool ok) {
    auto alive = owner.lock();
    if (!ok || !alive) return;
    host_.recordStartupPhase("listening_cue_finished", "network=parallel captureDuringCue=false");
    if (!host_.startCapture(inputFormat, streamer, fanout, reporter, sessionID)) return;
    // The connection wait is measured from the moment recording began. If the host has no such
    // time, the current clock reading is used, which makes the wait start at zero.
    session_->awaitConnection(sessionID, host_.recordingStartedAt().value_or(clock_.referenceDateSeconds()));
  });
}

// ---- Events and finish

void DictationAlternateLane::makeEvents() {
  // These closures capture the lane by raw pointer without an owner check, because events_ is a
  // member the lane owns and they are meant to be called within its lifetime.
  AlternateSpeechEvents::Host events;
  events.currentSessionID = [this] { return host_.currentSessionID(); };
  events.transportGeneration = [this] { return session_->transportGeneration(); };
  events.mode = [this] { return configuration_.mode; };
  events.recording = [this] { return host_.phase() == Phase::recording; };
  events.finishing = [this] { return host_.phase() == Phase::finishing; };
  events.trace = [this](const std::string& kind, const std::map<std::string, std::string>& fields) {
    host_.trace(kind, fields);
  };
  events.publishPartial = [this](const std::string& text) { host_.publishPartial(text); };
  events.recordObservation = [this](uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation) {
    recordTranscriptObservation(sessionID, observation);
  };
  events.automaticTurnCompleted = [this](const std::string& transcript, uint64_t sessionID, int64_t turnIndex) {
    host_.automaticTurnCompleted(transcript, sessionID, turnIndex);
  };
  events.completeFinishedSession = [this](uint64_t sessionID, const std::string& marker) {
    host_.completeFinishedSession(sessionID, marker);
  };
  events.applyTerminalReceipt = [this](uint64_t sessionID, AlternateSpeechEvents::ReceiptSource source) {
    // The events object needs a yes or no: true means the receipt left the transcript incomplete
    // and recovery must follow, and every other action gives false.
    return finish_->applyTerminalReceipt(sessionID, source) == AlternateSpeechFinish::ReceiptAction::recover;
  };
  events.recoverAfterIncompleteReceipt = [this](uint64_t sessionID, AlternateSpeechEvents::ReceiptSource source) {
    finish_->recoverAfterIncompleteReceipt(sessionID, source);
  };
  events.handleRecoverableTransportFailure = [this](uint64_t sessionID, const std::string& message,
                                                    const std::string& stage, const NetworkFailureSignal* signal) {
    transportFailed(sessionID, message, stage, signal);
  };
  events.fail = [this](const std::string& message) { host_.fail(message); };
  events.authorityEstablished = [this] { return host_.authorityEstablished(); };
  events.markAuthorityEstablished = [this] { host_.setAuthorityEstablished(true); };
  events.appleProvisionalWords = [this] { return host_.onDeviceLane().bridge()->provisionalWords; };
  events.appleProvisionalCharacters = [this] { return host_.onDeviceLane().bridge()->provisionalCharacters; };
  events.hybridStartedAt = [this] { return host_.onDeviceLane().startedAt(); };
  events.stopOnDeviceLane = [this] { stopOnDeviceLane(); };
  events_ = std::make_unique<AlternateSpeechEvents>(std::move(events), clock_);
}

// Only the lane stops: an analyzer failure stays known to the finish.
void DictationAlternateLane::stopOnDeviceLane() {
  // Startup is cancelled before the session is looked at, so a startup still in progress is
  // covered as well as a running analyzer. The startup-failed mark is left alone, unlike in the
  // fallback timeout further down.
  const auto& bridge = host_.onDeviceLane().bridge();
  bridge->cancelStartup();
  // A copy, not a reference, so the session is still valid for cancel whatever happens to the
  // bridge's own pointer. Below major version 26 it is released without a cancel.
  if (const auto session = bridge->session()) {
    if (host_.operatingSystemMajorVersion() >= 26) session->cancel();
    bridge->releaseSession();
  }
  bridge->latestProvisionalTranscript.clear();
  if (const auto fanout = host_.fanout()) {
    auto& lane = fanout->appleLane();
    // stopWhileLocked leaves the locking to its caller, so the guard has to be taken first and
    // held across the call.
    std::lock_guard guard(lane.lock());
    lane.stopWhileLocked();
  }
}

void DictationAlternateLane::makeFinish() {
  AlternateSpeechFinish::Host finish;
  finish.currentSessionID = [this] { return host_.currentSessionID(); };
  finish.finishing = [this] { return host_.phase() == Phase::finishing; };
  finish.mode = [this] { return configuration_.mode; };
  // Returned by reference and looked up on each call; the finish object must not keep it beyond
  // the lane's life.
  finish.events = [this]() -> const AlternateSpeechEvents& { return *events_; };
  finish.pendingTransportFailureMessage = [this] { return repairLadder().pendingTransportFailureMessage(); };
  finish.finishStreamer = [this] {
    // The streamer is absent before start has built one and after resetTransport, so finishing is
    // a no-op then.
    if (streamer_) streamer_->finish();
  };
  finish.awaitSender = [this](std::function<void()> resume) { session_->awaitInputSent(std::move(resume)); };
  finish.awaitConnection = [this](AlternateSpeechFinish::ConnectionReady ready) {
    return session_->whenConnected(std::move(ready));
  };
  finish.establishAuthority = [this](uint64_t sessionID, const std::string& eventType, const std::string& reason) {
    establishAuthority(sessionID, eventType, reason);
  };
  finish.completeWithBestTranscript = [this] { completeWithBestTranscript(); };
  finish.completeFinishedSession = [this](uint64_t sessionID, const std::string& marker) {
    host_.completeFinishedSession(sessionID, marker);
  };
  finish.finishWithAppleOrRecover = [this](uint64_t sessionID, const std::string& message, const std::string& reason,
                                           int64_t allowance) {
    finishWithAppleOrRecover(sessionID, message, reason, allowance);
  };
  finish.handleRecoverableTransportFailure = [this](uint64_t sessionID, const std::string& message,
                                                    const std::string& stage) {
    transportFailed(sessionID, message, stage);
  };
  finish.transportGeneration = [this] { return session_->transportGeneration(); };
  // Only tells the network quality tracker. The closure for recoverable transport failures does
  // that too, but also starts a repair or a fallback.
  finish.reportTransportFailure = [this](uint64_t sessionID, const NetworkFailureSignal& signal) {
    if (tracker_) tracker_->transportFailed(sessionID, signal);
  };
  finish_ = AlternateSpeechFinish::make(std::move(finish), scheduler_, mainRunner_);
}

void DictationAlternateLane::consumeEvent(uint64_t sessionID, uint64_t transportGeneration,
                                          const AlternateSpeechSTTEvent& event) {
  events_->consume(sessionID, transportGeneration, event);
}

void DictationAlternateLane::consumeFailure(uint64_t sessionID, uint64_t transportGeneration,
                                            const std::string& message, const std::string& diagnostic,
                                            const std::string& stage, bool recoverCurrentRecording,
                                            bool documentedAutomaticServerClose, const NetworkFailureSignal* signal) {
  events_->failure(sessionID, transportGeneration, message, diagnostic, stage, recoverCurrentRecording,
                   documentedAutomaticServerClose, signal);
}

void DictationAlternateLane::publishTranscriptIfReady(uint64_t sessionID, const std::string& eventType) {
  events_->publishIfReady(sessionID, eventType);
}

void DictationAlternateLane::establishAuthority(uint64_t sessionID, const std::string& eventType,
                                                const std::string& authorityReason) {
  events_->establishAuthority(sessionID, eventType, authorityReason);
}

void DictationAlternateLane::completeWithBestTranscript() {
  // Left empty without a streamer, so the host can tell that nothing was measured from a measured
  // recording with no speech.
  std::optional<AudioSpeechMetrics> metrics;
  if (streamer_) metrics = speechMetrics();
  host_.complete(platform::trimmingWhitespaceAndNewlines(events_->accumulator().transcript()), "live_stream",
                 metrics);
}

void DictationAlternateLane::recordTranscriptObservation(uint64_t sessionID,
                                                         const AlternateSpeechTranscriptObservation& observation) {
  // The audio totals come from the host's snapshot at this moment, so each line shows how much was
  // captured and voiced when the text changed. If the text grew from 12 to 17 characters, the line
  // carries characterDelta=5.
  const auto audio = DictationCompletion::audioMilliseconds(host_.speechMetricsSnapshot());
  const bool automatic = configuration_.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  Diagnostics::shared().record(
      "[AlternateSpeechTranscript] session=" + std::to_string(sessionID) + " trace=" + host_.diagnosticTraceID() +
      " mode=" + (automatic ? "automatic_turns_640" : "manual_explicit_completion") +
      " event=" + observation.eventType + " eventCharacters=" + std::to_string(observation.eventCharacterCount) +
      " previousCharacters=" + std::to_string(observation.previousCharacterCount) +
      " characters=" + std::to_string(observation.characterCount) +
      " characterDelta=" + std::to_string(observation.characterCount - observation.previousCharacterCount) +
      " previousWords=" + std::to_string(observation.previousWordCount) +
      " words=" + std::to_string(observation.wordCount) +
      " wordDelta=" + std::to_string(observation.wordCount - observation.previousWordCount) +
      " suspectedJoinedTurnBoundary=" + boolText(observation.suspectedJoinedTurnBoundary) +
      " turnBoundarySpaceInserted=" + boolText(observation.turnBoundarySpaceInserted) +
      " audioCapturedMilliseconds=" + std::to_string(audio.captured) +
      " audioVoicedMilliseconds=" + std::to_string(audio.voiced));
}

// ---- Transport failures

void DictationAlternateLane::transportFailed(uint64_t sessionID, const std::string& message,
                                             const std::string& stage, const NetworkFailureSignal* signal) {
  // Chooses between failing, falling back and repairing. The tracker hears of the failure first,
  // whichever way is taken. Without a usable recovery recording, or outside the recording and
  // finishing phases, the recording fails with the message; otherwise the choice depends on
  // whether audio is still being captured.
  if (sessionID != host_.currentSessionID()) return;
  if (tracker_) {
    // A full signal says what went wrong and where; when the caller has none, the stage name is
    // all the tracker gets.
    if (signal)
      tracker_->transportFailed(sessionID, *signal);
    else
      tracker_->transportFailed(sessionID, stage);
  }
  if (!repairLadder().recoveryRecordingUsable()) {
    host_.fail(message);
    return;
  }
  const Phase phase = host_.phase();
  if (phase != Phase::recording && phase != Phase::finishing) {
    host_.fail(message);
    return;
  }
  // While recording, capture goes on by definition. While finishing, the host is asked, since the
  // tail of the audio may still be coming in; if it is, the repair ladder takes over, and if not,
  // Apple's result is tried.
  const bool captureContinues =
      phase == Phase::recording || host_.captureContinuesWhileFinishing();
  if (!captureContinues) {
    finishWithAppleOrRecover(sessionID, message, "confirmed_transport_failure",
                             AlternateSpeechLiveRepair::kAppleFallbackAllowanceMilliseconds);
    return;
  }
  repairLadder().transportFailedWhileCapturing(sessionID, message);
}

void DictationAlternateLane::finishWithAppleOrRecover(uint64_t sessionID, const std::string& message,
                                                      const std::string& reason, int64_t allowanceMilliseconds) {
  // Lets Apple's transcript finish the recording within a time allowance, and preserves the
  // recording if that does not work out. Two things race from here, the timeout and the fallback's
  // outcome, and each checks cancellation, session and phase before it acts.
  const Phase phase = host_.phase();
  if (sessionID != host_.currentSessionID() || !runsOnAlternateSpeech() ||
      (phase != Phase::recording && phase != Phase::finishing))
    return;
  auto& onDevice = host_.onDeviceLane();
  const auto& bridge = onDevice.bridge();
  // A startup task still under way counts as a lane: Apple may yet deliver, so the allowance is
  // used to wait for it.
  const bool laneAbsent = !bridge->session() && !bridge->hasStartupTask();
  // When the provider already has authority, or the Apple lane failed or never existed, waiting
  // would gain nothing and the recording is preserved at once.
  if (host_.authorityEstablished() || onDevice.startupFailed() || bridge->startupFailed() || laneAbsent) {
    host_.preserveRecording(sessionID, message);
    return;
  }
  // A second failure while the fallback is running must not restart it; the first call's timer and
  // task stay in charge.
  if (bridge->fallbackFinalizationStarted) return;
  if (phase == Phase::recording) host_.enterFinishing();
  auto& repair = repairLadder().state();
  // The failure is now being handled here, with its own message. Left in place, the pending one
  // would still be visible to the finish object, which reads it through its closure.
  repair.pendingTransportFailureMessage.reset();
  // Order matters: capture ends so that no new buffers arrive, the fanout is flushed, and only
  // then is the streamer finished, since the fanout's primary sink appends to it.
  host_.endCapture();
  if (const auto fanout = host_.fanout()) fanout->flush(true);
  if (streamer_) streamer_->finish();

  const std::string session = std::to_string(sessionID);
  auto timer = host_.holdFinishWatchdog();
  std::weak_ptr<void> owner = owner_;
  scheduler_.schedule(
      std::chrono::milliseconds(allowanceMilliseconds), mainRunner_,
      [this, owner, timer, sessionID, message, allowanceMilliseconds, session] {
        // The timer may fire after the fallback has already settled the recording, so a cancelled
        // timer, another session, a changed phase or established authority each make it do
        // nothing.
        auto alive = owner.lock();
        if (!alive || timer->isCancelled()) return;
        if (sessionID != host_.currentSessionID() || host_.phase() != Phase::finishing ||
            host_.authorityEstablished())
          return;
        host_.releaseFinishWatchdog(timer);
        auto& onDevice = host_.onDeviceLane();
        onDevice.bridge()->cancelStartup();
        if (const auto& analyzer = onDevice.bridge()->session()) {
          if (host_.operatingSystemMajorVersion() >= 26) analyzer->cancel();
        }
        onDevice.bridge()->releaseSession();
        onDevice.markStartupFailed();
        // Cancelling the task makes a late fallback outcome return early, so the recording is not
        // preserved a second time.
        repairLadder().state().cancelAppleFallbackTask();
        Diagnostics::shared().record("[HybridTranscription] session=" + session +
                                         " phase=apple_fallback_timeout primaryProvider=alternateSpeech "
                                         "allowanceMilliseconds=" +
                                         std::to_string(allowanceMilliseconds) + " action=encrypted_recovery",
                                     DiagnosticLevel::warning);
        host_.preserveRecording(sessionID, message);
      },
      platform::TimerClock::continuous);

  Diagnostics::shared().record("[HybridTranscription] session=" + session +
                               " phase=transcription_failure_apple_fallback_started reason=" + reason +
                               " alternateSpeechAuthoritative=false allowanceMilliseconds=" +
                               std::to_string(allowanceMilliseconds));
  repair.cancelAppleFallbackTask();
  auto fallback = makeDictationTask();
  // Stored before the fallback starts, so that the timeout can cancel it and an outcome arriving
  // immediately finds its own task in place.
  repair.appleFallbackTask = fallback;
  onDevice.finishWithFallback(
      sessionID, reason, true, [this, owner, fallback, sessionID, message](HybridAppleFallbackOutcome outcome) {
        auto alive = owner.lock();
        if (!alive || fallback->isCancelled()) return;
        if (sessionID != host_.currentSessionID()) return;
        auto& repair = repairLadder().state();
        // Only the task that is still the current one is cleared; an older callback must not erase
        // the handle of a newer fallback.
        if (repair.appleFallbackTask == fallback) repair.appleFallbackTask.reset();
        // An unavailable Apple result needs no further waiting: the watchdog is cancelled first,
        // so the timeout does not preserve the recording again. Other outcomes need nothing more
        // here.
        if (outcome == HybridAppleFallbackOutcome::unavailable && host_.phase() == Phase::finishing) {
          host_.cancelFinishWatchdog();
          host_.preserveRecording(sessionID, message);
        }
      });
}

// ---- Network quality ping probe

void DictationAlternateLane::startPingProbe(uint64_t sessionID) {
  // Only the alternate provider's socket can be pinged; another provider's
  // stall stays unanswered until the stream shows it is alive.
  if (!runsOnAlternateSpeech()) return;
  const std::string session = std::to_string(sessionID);
  if (sessionID != host_.currentSessionID() || host_.phase() != Phase::recording) {
    Diagnostics::shared().record("[NetworkQualityProbe] session=" + session +
                                 " phase=unavailable reason=stale_or_inactive_session");
    return;
  }
  // No connection is treated like a failed ping, not like a skipped one, so a recording without a
  // socket gets the same repair or fallback as one whose socket stopped answering.
  if (!session_->connection()) {
    pingProbeFailed(sessionID, "Rirerezudu.NetworkQualityProbe", 1);
    return;
  }
  if (pingProbe_.isRunning()) {
    Diagnostics::shared().record("[NetworkQualityProbe] session=" + session + " phase=already_active");
    return;
  }
  // The probe is this lane's and never outlives it; its hooks run on the
  // main thread only while the probe runs.
  NetworkQualityPingProbe::Hooks hooks;
  hooks.stillWanted = [this](uint64_t sessionID, const AlternateSpeechStreamingConnection* connection) {
    // The probe stays wanted only for the connection it was started on. After a repair has swapped
    // the connection the pointers differ and the probe is no longer wanted; without a tracker it
    // is not wanted either.
    return sessionID == host_.currentSessionID() && host_.phase() == Phase::recording &&
           session_->connection().get() == connection && tracker_ && tracker_->needsSocketProbe(sessionID);
  };
  hooks.answered = [this](uint64_t sessionID, int64_t roundTrip) {
    if (tracker_) tracker_->markSocketResponsive(sessionID, roundTrip);
  };
  hooks.failed = [this](uint64_t sessionID, const std::string& domain, int64_t code) {
    pingProbeFailed(sessionID, domain, code);
  };
  pingProbe_.start(sessionID, session_->connection(), std::move(hooks));
}

void DictationAlternateLane::cancelPingProbe(const std::string& reason) {
  // A cancel that had nothing to stop returns false and leaves no log line.
  if (!pingProbe_.cancel()) return;
  Diagnostics::shared().record("[NetworkQualityProbe] session=" + std::to_string(host_.currentSessionID()) +
                               " phase=cancelled reason=" + reason);
}

void DictationAlternateLane::pingProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code) {
  // The tracker is told before the phase and session checks, with the session ID the probe was
  // started for. What follows acts on the recording itself and is limited to the current one.
  if (tracker_) tracker_->markSocketProbeFailed(sessionID, domain, code);
  if (!runsOnAlternateSpeech() || host_.phase() != Phase::recording) return;
  const std::string session = std::to_string(sessionID);
  const std::string diagnostic = "health_probe_failed domain=" + domain + " code=" + std::to_string(code);
  if (sessionID != host_.currentSessionID()) {
    const std::string generation = std::to_string(session_->transportGeneration());
    Diagnostics::shared().record("[AlternateSpeechTransport] session=" + session +
                                 " phase=stale_failure_ignored eventGeneration=" + generation +
                                 " currentGeneration=" + generation);
    return;
  }
  Diagnostics::shared().record("[AlternateSpeechTransport] session=" + session + " phase=failed " + diagnostic +
                                   " encryptedRecovery=true",
                               DiagnosticLevel::warning);
  // A live repair replaces the connection, which ends the probe.
  // The ping's own error is the evidence, not the stage alone.
  NetworkFailureSignal signal;
  // The kind is derived from the error's domain, so the tracker can weigh a failed ping by its
  // cause.
  signal.kind = NetworkFailureSignal::kindForDomain(domain);
  signal.stage = NetworkTransportStage::healthProbe;
  signal.code = code;
  transportFailed(sessionID, "AlternateSpeech stopped responding to its health check.", "healthProbe", &signal);
}

// ---- Audio

AudioSpeechMetrics DictationAlternateLane::speechMetrics() const {
  // Both pointers are tested because resetTransport releases the streamer but keeps the recorder.
  // The default result has 0 in the level fields, whereas a recorder that got no audio reports
  // -180 dBFS.
  if (!streamer_ || !streamerMetrics_) return {};
  return streamerMetrics_->snapshot();
}

void DictationAlternateLane::holdLevelReporter(std::shared_ptr<AlternateSpeechAudioLevelReporter> reporter) {
  levelReporter_ = std::move(reporter);
}

void DictationAlternateLane::releaseLevelReporter() { levelReporter_.reset(); }

void DictationAlternateLane::resetTransport() {
  // The streamer is finished while the session still exists and is released after the teardown.
  // Events and finish are reset last, so anything the teardown reports does not survive into the
  // next recording.
  if (streamer_) streamer_->finish();
  session_->tearDown();
  streamer_.reset();
  events_->reset();
  finish_->reset();
  levelReporter_.reset();
}

// ---- The transport session's and the ladder's view of the recording

void DictationAlternateLane::consumeSendReceipt(uint64_t sessionID, uint64_t generation, int64_t chunks,
                                                int64_t bytes) {
  events_->sendReceipt(sessionID, generation, chunks, bytes);
}

bool DictationAlternateLane::sessionIsLive(uint64_t sessionID) const {
  // Wider than isRecording: a session counts as live from starting through finishing, so
  // connection work begun before capture is still accepted.
  const Phase phase = host_.phase();
  return sessionID == host_.currentSessionID() &&
         (phase == Phase::starting || phase == Phase::recording || phase == Phase::finishing);
}

bool DictationAlternateLane::isCurrentSession(uint64_t sessionID) const {
  return sessionID == host_.currentSessionID();
}

bool DictationAlternateLane::automaticTurns() const {
  return configuration_.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
}

void DictationAlternateLane::recordStartupPhase(const std::string& phase, const std::string& detail) {
  host_.recordStartupPhase(phase, detail);
}

void DictationAlternateLane::preparedConnectionReleased() { host_.preparedConnectionReleased(); }

void DictationAlternateLane::connectionFailed(uint64_t sessionID, const std::string& message,
                                              const std::string& stage, const NetworkFailureSignal& signal) {
  // A connection that could not be opened takes the same path as one that dropped. If the phase is
  // still starting, that path ends in failure with the message, not in a repair.
  transportFailed(sessionID, message, stage, &signal);
}

void DictationAlternateLane::connectionOpened(uint64_t sessionID, int64_t waitedMilliseconds,
                                              const std::string& source) {
  const std::string waited = std::to_string(waitedMilliseconds);
  host_.recordStartupPhase("transcription_connected", "source=" + source + " waitAfterCaptureMilliseconds=" + waited);
  if (tracker_) tracker_->markConnectionOpened(sessionID, waitedMilliseconds, source, false);
}

bool DictationAlternateLane::isRecording(uint64_t sessionID) const {
  return sessionID == host_.currentSessionID() && host_.phase() == Phase::recording;
}

// The host is asked each time, so the answer follows a provider change in the middle of a callback
// chain.
bool DictationAlternateLane::runsOnAlternateSpeech() const { return host_.provider() == Provider::alternateSpeech; }

std::shared_ptr<AlternateSpeechAudioStreamer> DictationAlternateLane::repairAudioStreamer() const {
  return streamer_;
}

AlternateSpeechStreamingConfiguration DictationAlternateLane::repairStreamingConfiguration() const {
  return configuration_;
}

void DictationAlternateLane::repairStarted() {
  host_.repairStarted();
  // The request ID noted so far came from the transport under repair, so it is forgotten before a
  // new one takes over.
  events_->clearRequestID();
}

void DictationAlternateLane::repairWaitEnded() { host_.repairWaitEnded(); }

void DictationAlternateLane::replacementStarting(bool replays) {
  // Tells the accumulator that a new transport's text is about to follow, and whether earlier
  // audio is sent again, because replayed audio can bring back words it already holds.
  events_->accumulator().beginReplacementGeneration(replays);
}

void DictationAlternateLane::transportDegraded(bool repair) { host_.transportDegraded(repair); }

}  // namespace rz
