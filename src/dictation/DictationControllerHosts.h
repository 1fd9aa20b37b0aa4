/*
 * Answers what the dictation lanes ask about the running session and carries out what they
 * request, by reading the controller's state or forwarding to its other parts. Each adapter
 * implements the host interface of its lane over a plain reference to the controller and keeps no
 * state of its own, so they all see the same session ID, state, provider and fan-out. A lane can
 * test whether an event still belongs to the current session, then ask for a state change, a
 * capture stop, a completion or a failure. Where a stop also flushes the fan-out, the flush
 * follows the engine stop and the tap's removal.
 */
#pragma once
// The adapters through which the controller's lanes reach it: the saved
// recording's recovery, the alternate provider, the speech stream and its
// failures, the finish and the review. Each is
// owned by the controller and used only while it lives. Only
// DictationController.cpp includes this.
//
// Threading: main thread.

#include "dictation/DictationController.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/SpeechStreamLiveLane.h"
#include "dictation/DictationAudioCapture.h"
#include "dictation/DictationAudioPreparationGate.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/HybridProvisionalText.h"
#include "dictation/OnDeviceSpeechStarter.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/DictationStreamFailures.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/MicrophoneInput.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/TimelineObservations.h"
#include "foundation/UserFacingFailure.h"
#include "reporting/DictationFeedback.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "providers/AlternateSpeechAudioStreamer.h"
#include "recovery/RecoveryRecording.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"
#include "recovery/RecoveryStorage.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaServiceClient.h"

namespace rz {

// What the automatic attempts borrow from the controller. Owned by the
// controller and used only while it lives.
struct DictationController::RecoveryHost final : DictationRecoveryLane::Host {
  explicit RecoveryHost(DictationController& controller) : controller(controller) {}
  bool recovering() const override { return controller.state_ == State::recovering; }
  void enterRecovering() override { controller.setState(State::recovering); }
  void enterRecoveryAvailable() override { controller.setState(State::recoveryAvailable); }
  void stopTransportKeepingRecording() override { controller.stopTransportPreservingRecovery(); }
  void failSession(const std::string& message) override { controller.fail(message, false); }
  void publishRecoveryAvailable(const std::string& message) override { controller.publishRecoveryAvailable(message); }
  // The observer is used without a test here and in the other adapters, so the controller must
  // have one set before a lane can report through its host.
  void attemptStarted(const AutomaticRecoveryAttempt& attempt) override {
    controller.observer_->automaticRecoveryAttempted(attempt);
  }
  void stageChanged(AlternateSpeechBatchTranscriptionStage stage) override {
    controller.observer_->recoveryStageChanged(stage);
  }
  void accessToken(double minimumValiditySeconds, TokenCompletion completion) override {
    controller.configuration_.alternateSpeechAccessToken(minimumValiditySeconds, std::move(completion));
  }
  uint64_t sessionID() const override { return controller.currentSessionID_; }
  bool idle() const override { return controller.state_ == State::idle; }
  bool recoveryAvailable() const override { return controller.state_ == State::recoveryAvailable; }
  std::string stateName() const override { return DictationController::stateName(controller.state_); }
  // Hands out the live stream only when the active provider is the speech stream. On another
  // provider the lane gets null even if a stream object is still held, so it cannot act on a
  // stream that does not carry this recording.
  std::shared_ptr<SpeechStreamSessionControlling> primarySpeechSession() const override {
    if (controller.activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe)
      return nullptr;
    return controller.speechStream_->stream();
  }
  // Lets the supplemental recovery end the session when it already owns what is presented. False
  // means nothing was changed and the caller must find another way to finish; true means the state
  // is already finishing and the recovery has been asked for the result. The local shared pointer
  // keeps the recovery alive across the state change.
  bool finishThroughSupplementalRecovery() override {
    const auto recovery = controller.supplementalRecovery_;
    if (!recovery || !recovery->ownsPresentation()) return false;
    controller.setState(State::finishing);
    controller.finishSupplementalRecovery(recovery, controller.currentSessionID_);
    return true;
  }
  std::shared_ptr<DictationRecordingReview> recordingReview() const override {
    return controller.review_->review();
  }
  DictationTask holdFinish() override { return controller.finish_->replaceSpeechStreamFinish(); }
  void cancelFinish() override { controller.finish_->cancelSpeechStreamFinish(); }
  void complete(const std::string& text, const std::string& reason) override { controller.completer_->complete(text, reason); }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return controller.feedback_.trace(); }
  // Opens a new session for a recording restored from storage. The ID is incremented before it is
  // returned, so with 7 current the caller gets 8, and from then on work still carrying 7 fails
  // the session comparisons in these adapters.
  uint64_t beginSession() override {
    controller.attempt_ = DictationAttempt::restoredRecording();
    return ++controller.currentSessionID_;
  }
  void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                              std::shared_ptr<DictationFeedbackTrace> trace) override {
    controller.adoptRestoredRecording(sessionID, restored, std::move(trace));
  }
  void deliverRestoredTranscript(const std::string& text) override {
    // The clean-up comes before the transcript is announced, so an observer reacting to the text
    // meets a session that is already torn down. The attempt is therefore read from the ended one,
    // and when it yields no attempt for a final outcome the text is not announced.
    controller.cleanUp();
    if (const auto* attempt = outcomeAttempt(controller.endedAttempt_, "final"))
      controller.observer_->finalTranscript(text, *attempt);
  }
  // True only for the current session, while recording or finishing, with a recovery writer that
  // still works. Both the streamer and its writer may be absent, so each is tested before use.
  // stopCaptureForPreservation uses the streamer untested and relies on these conditions holding.
  bool holdsPreservableRecording(uint64_t sessionID) const override {
    const auto& streamer = controller.alternate_->streamer();
    const auto& writer = streamer ? streamer->recoveryWriter() : nullptr;
    return sessionID == controller.currentSessionID_ &&
           (controller.state_ == State::recording || controller.state_ == State::finishing) && writer &&
           !writer->recoveryUnavailable();
  }
  // Stops everything that feeds or finishes the recording and returns a function that yields the
  // kept audio. The order matters: the finish is cancelled first, then capture stops, the fan-out
  // is flushed and dropped, and the streamer is finished last, once no more buffers are being
  // captured for it.
  std::function<std::shared_ptr<RecoverableAudioRecording>()> stopCaptureForPreservation() override {
    auto& c = controller;
    // The pending finish and its watchdog go first, so that neither can end the session while its
    // recording is being kept.
    cancelDictationTask(c.finishTask_);
    c.finish_->cancelWatchdog();
    // A session that is already finishing stays as it is; only a recording one moves, so the state
    // change is not made twice.
    if (c.state_ == State::recording) c.setState(State::finishing);
    c.capture_->stopAudioEngineAndReleaseFirstTapPreparation("encrypted recovery preservation");
    c.capture_->removeInputTapIfNeeded();
    // The flag is true for any provider but the speech stream, the same choice as in
    // FinishHost::endCapture. The flush has to come before the cancel further down, because a
    // cancelled fan-out is dropped at once.
    if (c.hybridFanout_)
      c.hybridFanout_->flush(c.activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
    // The analyzer's start, the finish on its text and its session go; the
    // fan-out after its flush.
    c.alternate_->repairLadder().state().cancelAppleFallbackTask();
    c.onDevice_->releaseBridge();
    // The flag follows the system version: 26 gives true and 25 gives false, the same threshold
    // that analyzerCanFinish applies.
    c.appleSpeech_->releaseAnalyzer(c.configuration_.operatingSystemMajorVersion >= 26);
    if (c.hybridFanout_) {
      // Dropping the controller's pointer alone would not end the fan-out, since fanout() hands
      // out shared copies. It is cancelled first so that other holders see it ended too.
      c.hybridFanout_->cancel();
      c.hybridFanout_.reset();
    }
    c.alternate_->streamer()->finish();
    // Stays 0 when no start time was recorded, so the diagnostic line below can still be written.
    int64_t durationMilliseconds = 0;
    if (c.recordingStartedAt_) {
      const double elapsed = c.clock_.referenceDateSeconds() - *c.recordingStartedAt_;
      // Seconds become whole milliseconds, cut towards zero: 1.2349 s gives 1234. A clock that was
      // set back during the recording would give a negative span, for example -0.5 s or -500,
      // which is raised to 0.
      durationMilliseconds = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(elapsed * 1000.0)));
    }
    // Cleared once the duration is computed, so a later takeRecordingStart finds nothing and the
    // same recording is not measured again.
    c.recordingStartedAt_.reset();
    Diagnostics::shared().record("[EncryptedRecovery] session=" + std::to_string(c.currentSessionID_) +
                                 " phase=preserving_after_transport_failure durationMilliseconds=" +
                                 std::to_string(durationMilliseconds));
    // The recording is finalized only when the caller invokes this function. It captures its own
    // shared pointer to the streamer and not the controller, so it still works after the alternate
    // lane has moved on to another streamer or the session has ended.
    return [streamer = c.alternate_->streamer()] { return streamer->finalizedRecoveryRecording(); };
  }

  DictationController& controller;
};

// What a recording on the alternate provider reads of the session and asks
// of it: the controller's own state and operations, used only while it
// lives.
struct DictationController::AlternateHost final : DictationAlternateLane::Host {
  using Phase = DictationAlternateLane::Phase;
  explicit AlternateHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  // Reduces the controller's state to what the alternate lane distinguishes. Requesting permission
  // counts as starting, since the microphone is not yet recording; idle, recovering and recovery
  // available all fall under other, as would a state added later.
  Phase phase() const override {
    switch (controller.state_) {
      case State::requestingPermission: return Phase::starting;
      case State::recording: return Phase::recording;
      case State::finishing: return Phase::finishing;
      default: return Phase::other;
    }
  }
  DevelopmentTranscriptionProvider provider() const override { return controller.activeTranscriptionProvider_; }
  // Both parts are needed: a held finish task shows that a stop was requested, and a running
  // engine shows that buffers are still being captured. With either one missing there is no
  // trailing audio to expect.
  bool captureContinuesWhileFinishing() const override {
    return controller.microphone_->engine()->isRunning() && controller.finishTask_ != nullptr;
  }
  void enterFinishing() override { controller.setState(State::finishing); }
  void fail(const std::string& message) override { controller.fail(message, false); }
  // Unlike the completions of the other adapters, this one also passes on speech metrics, which
  // are optional and are moved to the completer.
  void complete(const std::string& transcript, const std::string& source,
                std::optional<AudioSpeechMetrics> metrics) override {
    controller.completer_->complete(transcript, source, std::move(metrics));
  }
  void completeFinishedSession(uint64_t sessionID, const std::string& marker) override {
    controller.completer_->completeFinishedSession(sessionID, marker);
  }
  void preserveRecording(uint64_t sessionID, const std::string& message) override {
    controller.recovery_->preserveAfterTransportFailure(sessionID, message);
  }
  void recordStartupPhase(const std::string& phase, const std::string& detail) override {
    controller.startup_.recordPhase(phase, detail);
  }
  std::optional<platform::AudioFormat> openMicrophone() override { return controller.runMicrophoneStep(); }
  void prepareAudioCapture(uint64_t sessionID, std::function<void(bool)> completion) override {
    controller.audioGate_->prepare(sessionID, std::move(completion));
  }
  bool startCapture(const platform::AudioFormat& format, const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                    const std::shared_ptr<HybridProviderAudioFanout>& fanout,
                    const std::shared_ptr<AlternateSpeechAudioLevelReporter>& reporter, uint64_t sessionID) override {
    return controller.capture_->startAudioCapture(format, streamer, fanout, reporter, sessionID, "after");
  }
  std::optional<double> recordingStartedAt() const override { return controller.recordingStartedAt_; }
  void publishAudioLevel(double level, uint64_t sessionID) override {
    controller.feedback_.publishAudioLevel(level, sessionID);
  }
  void publishPartial(const std::string& text) override {
    controller.feedback_.publishObservedPartial(text, std::nullopt, "application_callback");
  }
  // Writes to the current feedback trace without testing it, so the lane may call this only while
  // a session has a trace.
  void trace(const std::string& kind, const std::map<std::string, std::string>& fields) override {
    controller.feedback_.trace()->append(kind, fields);
  }
  void automaticTurnCompleted(const std::string& transcript, uint64_t sessionID, int64_t turnIndex) override {
    controller.observer_->automaticTurnCompleted(AutomaticTurnCompletion{transcript, sessionID, turnIndex});
  }
  AudioSpeechMetrics speechMetricsSnapshot() override {
    return controller.audioStreamerSpeechMetrics();
  }
  std::string diagnosticTraceID() const override { return controller.startup_.traceID(); }
  HybridOnDeviceLane& onDeviceLane() override { return *controller.onDevice_; }
  // Calls the configured function directly. An empty std::function would throw
  // std::bad_function_call, so the configuration must have received its defaults before this lane
  // runs.
  bool appleSpeechAvailable() const override { return controller.configuration_.appleSpeechAvailabilityProvider(); }
  // Starts the on-device lane on the same audio through the given fan-out. The provider is fixed
  // to alternate speech because this host serves that provider alone; the controller's preparation
  // is lent by reference.
  void startOnDeviceBridge(uint64_t sessionID, const platform::AudioFormat& format,
                           const std::shared_ptr<HybridProviderAudioFanout>& fanout) override {
    controller.onDevice_->start(sessionID, format, fanout, DevelopmentTranscriptionProvider::alternateSpeech,
                                *controller.preparation_);
  }
  bool authorityEstablished() const override { return controller.live_.authorityEstablished(); }
  void setAuthorityEstablished(bool established) override { controller.live_.setAuthorityEstablished(established); }
  // Makes the lane's fan-out the controller's own. From here on the capture stops in the finish,
  // review and failure adapters flush this object, so it has to be adopted before any of them may
  // run.
  void adoptFanout(std::shared_ptr<HybridProviderAudioFanout> fanout) override {
    controller.hybridFanout_ = std::move(fanout);
  }
  std::shared_ptr<HybridProviderAudioFanout> fanout() const override { return controller.hybridFanout_; }
  int operatingSystemMajorVersion() const override { return controller.configuration_.operatingSystemMajorVersion; }
  // Stops the engine before removing the tap, so no new buffers arrive while the tap is taken
  // away. The fan-out is not flushed here; the lane can reach it through fanout().
  void endCapture() override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
    controller.capture_->removeInputTapIfNeeded();
  }
  DictationTask holdFinishWatchdog() override { return controller.finish_->holdWatchdog(); }
  void releaseFinishWatchdog(const DictationTask& task) override { controller.finish_->releaseWatchdog(task); }
  void cancelFinishWatchdog() override { controller.finish_->cancelWatchdog(); }
  // Notes the text last acknowledged as visible, so that progress during a repair can be told from
  // what the user already saw. repairWaitEnded closes the wait.
  void repairStarted() override {
    auto& completion = *controller.completer_;
    // A second repair before the shown text moved keeps the first baseline.
    if (!completion.repairVisibleBaseline())
      completion.awaitVisibleRepairProgress(completion.latestAcknowledgedVisibleTranscript());
  }
  void repairWaitEnded() override { controller.completer_->endVisibleRepairWait(); }
  void transportDegraded(bool repair) override {
    // The path observer is optional. Without one the degraded state is worked out from an unknown
    // path, so the observer still hears that the transport has degraded.
    const auto path = controller.configuration_.networkPathObserver ? controller.configuration_.networkPathObserver->currentSnapshot()
                                                      : NetworkPathSnapshot::unknown();
    controller.observer_->networkQualityChanged(AlternateSpeechRepairLadder::degradedState(repair, path));
  }
  void preparedConnectionReleased() override { controller.preparation_->setPreparationState(PreparationState::idle); }

  DictationController& controller;
};

// The speech stream and its live transcript report to the controller's own
// lanes, only while the controller lives; the recording review is fed
// through the controller's own review flow.
struct DictationController::SpeechStreamHost final : SpeechStreamProviderSession::Host,
                                                     SpeechStreamLiveLane::Host {
  explicit SpeechStreamHost(DictationController& controller) : controller(controller) {}
  // Start-up is held to the same test as live events, so a start whose session was replaced, or
  // whose provider or state has changed, stops counting as current.
  bool startupIsCurrent(uint64_t sessionID) const override { return takesLiveEvents(sessionID); }
  // The gate for events that arrive late. If session 5 is current, an event of session 4 is
  // refused by the ID; one of session 5 is still refused once the session is idle or only offers
  // its recording. Requesting permission is accepted because the stream may speak before recording
  // begins, and recovering because a replayed recording also yields events.
  bool takesLiveEvents(uint64_t sessionID) const override {
    const auto state = controller.state_;
    return sessionID == controller.currentSessionID_ &&
           controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe &&
           (state == State::requestingPermission || state == State::recording || state == State::finishing ||
            state == State::recovering);
  }
  bool recording() const override { return controller.state_ == State::recording; }
  std::shared_ptr<DictationFeedbackTrace> recordingTrace() const override { return controller.feedback_.trace(); }
  // A borrowed pointer, null when there is no supplemental recovery. It does not extend the
  // object's life, so it should be used at once and not stored; the same holds for the other raw
  // pointers this host returns.
  SupplementalDictationRecovering* supplementalRecovery() const override {
    return controller.supplementalRecovery_.get();
  }
  DictationRecordingReview* recordingReview() const override { return controller.review_->review().get(); }
  DictationLiveReviewing& reviewing() override { return *controller.review_; }
  DictationOnDeviceProvisional* onDeviceProvisional() const override {
    return controller.onDevice_->provisional().get();
  }
  DictationFeedbackTrace* feedbackTrace() const override { return controller.feedback_.trace().get(); }
  // An unset policy means that no destination keeps command text. The policy is tested first
  // because calling an empty std::function would throw.
  bool preservesCommandText() const override {
    return controller.configuration_.terminalCommandTextPolicy &&
           controller.configuration_.terminalCommandTextPolicy(controller.activeDestinationApplicationID_);
  }
  void publishPartial(const std::string& opening) override {
    controller.feedback_.publishObservedPartial(opening, LocalRecordingSource::primaryRecognizer, "primary_update");
  }
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == controller.currentSessionID_; }
  bool recordingReviewed() const override { return controller.review_->review() != nullptr; }
  void consumeFailure(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    controller.failures_->failed(error, sessionID);
  }
  void consumePartial(const std::string& text, uint64_t sessionID) override {
    controller.speechLive_->consumePartial(text, sessionID);
  }
  void consumeCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID) override {
    controller.speechLive_->consumeCheckpoint(checkpoint, sessionID, true);
  }
  void consumeObservation(const SpeechStreamTranscriptObservation& observation, uint64_t sessionID) override {
    controller.speechLive_->consumeObservation(observation, sessionID);
  }
  void recoveryChanged(bool reconnecting) override { controller.failures_->recoveryChanged(reconnecting); }
  void takePreparedConnection(SpeechStreamMode mode, std::function<void(std::shared_ptr<void>)> taken) override {
    controller.preparation_->takePreparedSpeechStreamConnection(mode, std::move(taken));
  }
  bool durableRecoveryEnabled() const override { return controller.recovery_->durableRecoveryEnabled(); }
  void makeRecoveryJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) override {
    controller.recovery_->makeJournal(std::move(completion));
  }
  void armRecoveryExpiry(const std::shared_ptr<DurableDictationJournal>& journal) override {
    controller.recovery_->armExpiry(journal);
  }
  void bindToRecordingReview(SpeechStreamConnectionPreparation& connection) override { bind(connection, false); }
  void bindRestoredToRecordingReview(SpeechStreamConnectionPreparation& connection) override {
    bind(connection, true);
  }
  // A restored draft's replay is the review's finish: it begins first.
  void bind(SpeechStreamConnectionPreparation& connection, bool finishing) {
    // The preparation holds a general connection, while a review needs the server kind. The cast
    // gives null for any other kind, and the next test turns that into a failed handshake.
    auto server = std::dynamic_pointer_cast<ServerDictationConnection>(connection.connection());
    const auto review = controller.review_->review();
    if (!server || !review || !review->remote()) throw SpeechStreamSessionError::invalidHandshake();
    if (finishing) review->beginFinish();
    // The trace ID is given to the connection before the remote side binds to it, so the
    // connection already carries its history when the review starts using it. A review without a
    // trace skips this step.
    if (const auto& trace = review->feedbackTrace()) server->bindRecordingHistory(trace->id());
    review->remote()->bind(server);
  }
  // Reports the opened connection to the quality tracker, which is optional. The elapsed time runs
  // from the on-device lane's start, not from the start of the recording: a start 1.5 s ago gives
  // 1500 ms, and no start gives 0.
  void attached(uint64_t sessionID, bool recoveryPending) override {
    if (!controller.configuration_.networkQualityTracker) return;
    const auto startedAt = controller.onDevice_->startedAt();
    const int64_t elapsed =
        startedAt ? static_cast<int64_t>((controller.clock_.referenceDateSeconds() - *startedAt) * 1000.0)
                  : 0;
    controller.configuration_.networkQualityTracker->markConnectionOpened(sessionID, elapsed, "dictation_attached",
                                                            recoveryPending);
  }

  DictationController& controller;
};

// The finish lanes' view of the session: the controller's own state and
// operations, used only while it lives.
struct DictationController::FinishHost final : DictationFinishLanes::Host {
  explicit FinishHost(DictationController& controller) : controller(controller) {}
  // Both halves matter to a finish that answers late: the ID refuses a session that was replaced,
  // and the state refuses one that has already completed, failed or moved on to recovery.
  bool finishing(uint64_t sessionID) const override {
    return controller.state_ == State::finishing && controller.currentSessionID_ == sessionID;
  }
  DevelopmentTranscriptionProvider provider() const override { return controller.activeTranscriptionProvider_; }
  // Engine, tap and flush go in this order so that the flush comes after the last captured buffer.
  // Flushing earlier could leave out audio that arrived in between.
  void endCapture() override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
    controller.capture_->removeInputTapIfNeeded();
    // Beside the speech stream the on-device lane only supplies evidence, so
    // the stop does not wait for it; beside any other provider it may carry
    // the transcript and must have taken every buffer.
    if (controller.hybridFanout_)
      controller.hybridFanout_->flush(controller.activeTranscriptionProvider_ !=
                                      DevelopmentTranscriptionProvider::speechStreamTranscribe);
  }
  // Reads the start time and clears it in one step. The first caller gets the value and a second
  // gets none, so a finish that is entered twice cannot count the duration twice.
  std::optional<double> takeRecordingStart() override {
    return std::exchange(controller.recordingStartedAt_, std::nullopt);
  }
  bool analyzerCanFinish() const override { return controller.configuration_.operatingSystemMajorVersion >= 26; }
  std::shared_ptr<DictationAppleSpeechSession> analyzerSession() const override {
    return controller.appleSpeech_->analyzer();
  }
  void releaseAnalyzerSession() override { controller.appleSpeech_->releaseAnalyzer(false); }
  std::shared_ptr<SpeechStreamSessionControlling> speechSession() const override {
    return controller.speechStream_->stream();
  }
  void endSpeechInput() override { controller.speechStream_->endInput(); }
  DictationProviderSession& speechStreamProvider() override { return *controller.speechStream_; }
  void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    controller.failures_->failed(error, sessionID);
  }
  // Hands the finish to the alternate provider's own lane, which reports back through
  // AlternateHost and not through this adapter. The duration is passed in because
  // takeRecordingStart has cleared the start by the time it is taken.
  void finishAlternate(uint64_t sessionID, int64_t durationMilliseconds) override {
    controller.alternate_->finish().finalize(sessionID, durationMilliseconds);
  }
  void complete(const std::string& text, const std::string& source) override {
    controller.completer_->complete(text, source);
  }
  void fail(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

// The review lane's view of the session: the controller's own state and
// operations, used only while it lives.
struct DictationController::ReviewHost final : DictationReviewLane::Host {
  explicit ReviewHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  bool recording() const override { return controller.state_ == State::recording; }
  bool finishing() const override { return controller.state_ == State::finishing; }
  bool feedbackFinishActive() const override { return controller.feedbackFinishActive_; }
  TranscriptDestination destination() const override { return controller.transcriptDestination_; }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return controller.feedback_.trace(); }
  std::optional<double> recordingStartedAt() const override { return controller.recordingStartedAt_; }
  std::optional<double> explicitFinishRequestedAt() const override { return controller.explicitFinishRequestedAt_; }
  // Clears the flag that FailureHost::useLiveBackup sets, so a new review does not begin on the
  // backup chosen after an earlier failure.
  void reviewBeginning() override { controller.alternate_->repairLadder().state().primarySpeechUsesLiveBackup = false; }
  bool offerUndo(const CorrectionUndoOffer* offer) override {
    return controller.observer_->correctionUndoOffered(offer);
  }
  bool offerRedo(const DraftRedoOffer* offer) override {
    return controller.observer_->redoOffered(offer);
  }
  std::string liveTranscript() const override { return controller.live_.transcript(); }
  std::string completedTranscript() const override { return controller.live_.completedTranscript(); }
  void clearLiveForAudioBranch() override { controller.live_.clearForAudioBranch(); }
  std::string openingPresentation(const std::string& text, uint64_t sessionID) override {
    return controller.speechLive_->openingPresentation(text, sessionID);
  }
  void publishPartial(const std::string& text, std::optional<LocalRecordingSource> source,
                      const std::string& reason) override {
    controller.feedback_.publishObservedPartial(text, source, reason);
  }
  std::string shownPartial() const override { return controller.feedback_.shownPartial(); }
  // The provisional text object may be absent when no on-device lane runs; an empty string then
  // stands for no evidence.
  std::string onDeviceEvidenceTranscript() const override {
    const auto& provisional = controller.onDevice_->provisional();
    return provisional ? provisional->latestEvidenceTranscript() : std::string();
  }
  std::string onDeviceOpening() const override {
    const auto& provisional = controller.onDevice_->provisional();
    if (controller.live_.authorityEstablished() || !provisional || provisional->provisionalWordsShown() < 1) return {};
    return provisional->latestProvisionalTranscript();
  }
  // Requires a bridge session and no start-up failure, either in the bridge or in the lane itself,
  // because the two record their failures separately. A session alone does not prove that the
  // analyzer heard anything.
  bool onDeviceListened() const override {
    const auto& onDevice = *controller.onDevice_;
    return onDevice.bridge()->session() != nullptr && !onDevice.bridge()->startupFailed() && !onDevice.startupFailed();
  }
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery() const override {
    return controller.supplementalRecovery_;
  }
  SpeechBubbleProcessing& speechBubble() override { return controller.speechBubbleProcessing_; }
  void beginSpeechBubbleProcessingIfNeeded() override { controller.beginSpeechBubbleProcessingIfNeeded(); }
  void sendSpeechBubbleEvent(const SpeechBubbleProcessingEvent& event) override {
    controller.observer_->speechBubbleProcessing(event);
  }
  std::shared_ptr<SpeechStreamSessionControlling> speechSession() const override {
    return controller.speechStream_->stream();
  }
  bool speechStreamRecoveryPending() const override { return controller.speechStream_->recoveryPending(); }
  DictationProviderSession& speechStreamProvider() override { return *controller.speechStream_; }
  void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    controller.failures_->failed(error, sessionID);
  }
  // Ends the capture for a reviewed recording. The flush flag is always false here, whatever the
  // provider, unlike the other stops that choose it by provider. The speech input is ended last,
  // after the fan-out has been flushed, since ending it tells the stream that no more audio
  // follows.
  void endCapture(const std::string& reason) override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
    controller.capture_->removeInputTapIfNeeded();
    if (controller.hybridFanout_) controller.hybridFanout_->flush(false);
    controller.speechStream_->endInput();
  }
  DictationTask holdSpeechStreamFinish() override { return controller.finish_->holdSpeechStreamFinish(); }
  void cancelSpeechStreamFinish() override { controller.finish_->cancelSpeechStreamFinish(); }
  // Replaces the controller's single finish task and returns the new one for the lane to hold.
  // RecoveryHost cancels the same task when it keeps the recording, so the lane must expect its
  // handle to be cancelled from outside.
  DictationTask restartFinishTask() override { return restartDictationTask(controller.finishTask_); }
  void cancelFinishTask() override { cancelDictationTask(controller.finishTask_); }
  void complete(const std::string& text, const std::string& source) override { controller.completer_->complete(text, source); }
  // Ends a session that produced no text. It cleans up first and then publishes an empty final, so
  // listeners waiting for an outcome still get one without a transcript being delivered.
  void closeEmpty() override {
    controller.cleanUp();
    controller.feedback_.publishObservedFinal("");
  }
  // Returns true when no automatic transcription of an interrupted recording is configured, which
  // leaves the retry to the user. The answer is taken before the state change and the publication,
  // so nothing they set off can alter it.
  bool offerKeptRecording(const std::string& message) override {
    const bool manualOffered = !controller.recovery_->interruptedBatchTranscribe();
    controller.setState(State::recoveryAvailable);
    controller.publishRecoveryAvailable(message);
    return manualOffered;
  }
  bool keepRecordingAfterFailedFinish(uint64_t sessionID) override {
    return controller.failures_->keepRecordingAfterFailedFinish(sessionID);
  }
  void fail(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

// What the speech stream's failures reach of the session.
struct DictationController::FailureHost final : DictationStreamFailuresHost {
  explicit FailureHost(DictationController& controller) : controller(controller) {}

  // Maps each state by name, so the two enumerations may be ordered differently. The switch has no
  // default, which lets a compiler warn when a state is added without a mapping.
  SpeechStreamFailureFacts::State sessionState() const override {
    using F = SpeechStreamFailureFacts::State;
    switch (controller.state_) {
      case State::idle: return F::idle;
      case State::requestingPermission: return F::requestingPermission;
      case State::recording: return F::recording;
      case State::finishing: return F::finishing;
      case State::recovering: return F::recovering;
      case State::recoveryAvailable: return F::recoveryAvailable;
    }
    // Reached only for a value outside the named states; it keeps the function returning something
    // on every path.
    return F::idle;
  }
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  bool onSpeechStream() const override {
    return controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe;
  }
  std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery() const override {
    return controller.supplementalRecovery_;
  }
  // Turns the presence of the configured function into a yes or no; the function itself is not
  // called.
  bool transcribesKeptRecording() const override {
    return static_cast<bool>(controller.recovery_->interruptedBatchTranscribe());
  }
  // The same conditions as ReviewHost::onDeviceListened. Keep the two in step, or the failure
  // handling and the review would disagree on whether on-device words can be used.
  bool onDeviceProvisionalActive() const override {
    const auto& onDevice = *controller.onDevice_;
    return onDevice.bridge()->session() != nullptr && !onDevice.startupFailed() && !onDevice.bridge()->startupFailed();
  }
  // Stops the feeding of the stream but leaves the state alone; the caller then chooses between
  // finishing through the supplemental recovery, offering the recording and failing. The flush
  // flag is true only off the speech stream.
  void stopCaptureKeepingRecording(const std::string& reason) override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
    controller.capture_->removeInputTapIfNeeded();
    if (controller.hybridFanout_) controller.hybridFanout_->flush(!onSpeechStream());
    controller.speechStream_->endInput();
  }
  // Moves to finishing before the recovery is asked, so that an answer arriving at once already
  // finds the session in the state a finish expects. The caller is to have checked
  // supplementalRecovery() first, as no test is made here.
  void finishThroughSupplementalRecovery(uint64_t sessionID) override {
    controller.setState(State::finishing);
    controller.finishSupplementalRecovery(controller.supplementalRecovery_, sessionID);
  }
  void offerKeptRecording(const std::string& message) override {
    controller.setState(State::recoveryAvailable);
    controller.publishRecoveryAvailable(message);
  }
  void fail(const std::string& message, bool requiresAppUpdate) override {
    controller.fail(message, requiresAppUpdate);
  }
  // Sets the flag in the alternate lane's repair state, although the failure came from the speech
  // stream, because the live backup is tracked there. ReviewHost::reviewBeginning clears it again.
  void useLiveBackup() override { controller.alternate_->repairLadder().state().primarySpeechUsesLiveBackup = true; }
  // A failure is reported only for the session whose bubble is being processed. If the bubble
  // belongs to session 6, a late failure of session 5 is dropped and leaves the newer bubble
  // alone.
  void speechBubbleProcessingFailed(uint64_t sessionID) override {
    if (controller.speechBubbleProcessing_.session() != sessionID) return;
    // The event carries the review's revision as it stands now, so the receiver can tell which
    // state of the text the failure refers to.
    controller.observer_->speechBubbleProcessing(
        SpeechBubbleProcessingEvent::failed(sessionID, controller.review_->revision()));
  }
  void networkQualityChanged(const DictationNetworkQualityState& state) override {
    controller.observer_->networkQualityChanged(state);
  }

  DictationController& controller;
};

}  // namespace rz
