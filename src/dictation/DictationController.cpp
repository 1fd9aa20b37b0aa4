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

namespace {

// Answers for a controller whose owner set no observer.
DictationControllerObserver& neutralObserver() {
  static DictationControllerObserver neutral;
  return neutral;
}

}  // namespace

std::string DictationController::stateName(State state) {
  switch (state) {
    case State::idle: return "idle";
    case State::requestingPermission: return "requestingPermission";
    case State::recording: return "recording";
    case State::finishing: return "finishing";
    case State::recovering: return "recovering";
    case State::recoveryAvailable: return "recoveryAvailable";
  }
  return "idle";
}


std::shared_ptr<DictationController> DictationController::make(platform::Scheduler& scheduler,
                                                               platform::TaskRunner& mainThread,
                                                               Configuration configuration) {
  std::shared_ptr<DictationController> controller(
      new DictationController(scheduler, mainThread, std::move(configuration)));
  controller->initialize();
  return controller;
}

// What the feedback publisher reads of the session and tells the owner.
// Owned by the controller and used only while it lives.
struct DictationController::FeedbackHost final : DictationFeedbackPublisher::Host {
  explicit FeedbackHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  TranscriptDestination destination() const override { return controller.transcriptDestination_; }
  void audioLevel(double level) override { controller.observer_->audioLevel(level); }
  void partialTranscript(const std::string& presented) override { controller.observer_->partialTranscript(presented); }
  void finalTranscript(const std::string& presented) override { controller.observer_->finalTranscript(presented); }
  DictationController& controller;
};

DictationController::DictationController(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                         Configuration c)
    : scheduler_(scheduler),
      clock_(scheduler_.clock()),
      mainThread_(mainThread),
      observer_(&neutralObserver()),
      configuration_(std::move(c)),
      ownMicrophoneAuthorization_(configuration_.microphoneAuthorization
                                      ? nullptr
                                      : std::make_shared<platform::MicrophoneAuthorization>()),
      ownAudioHardware_(configuration_.audioHardware ? nullptr : std::make_shared<platform::audio::AudioHardware>()),
      feedbackHost_(std::make_unique<FeedbackHost>(*this)),
      feedback_(*feedbackHost_) {
  // The retired provider runs as the speech stream, and a trailing capture
  // other than none or the usual 300 ms is the usual one.
  if (configuration_.transcriptionProvider == DevelopmentTranscriptionProvider::retiredSpeechV2Realtime)
    configuration_.transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  if (configuration_.trailingCaptureMilliseconds != 0 && configuration_.trailingCaptureMilliseconds != 300)
    configuration_.trailingCaptureMilliseconds = 300;
  if (!configuration_.microphoneAuthorization) configuration_.microphoneAuthorization = ownMicrophoneAuthorization_.get();
  if (!configuration_.audioHardware) configuration_.audioHardware = ownAudioHardware_.get();
  activeTranscriptionProvider_ = configuration_.transcriptionProvider;
}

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
  std::shared_ptr<SpeechStreamSessionControlling> primarySpeechSession() const override {
    if (controller.activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe)
      return nullptr;
    return controller.speechStream_->stream();
  }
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
  uint64_t beginSession() override { return ++controller.currentSessionID_; }
  void adoptRestoredRecording(uint64_t sessionID, const RestoredDurableDictation& restored,
                              std::shared_ptr<DictationFeedbackTrace> trace) override {
    controller.adoptRestoredRecording(sessionID, restored, std::move(trace));
  }
  void deliverRestoredTranscript(const std::string& text) override {
    controller.cleanUp();
    controller.observer_->finalTranscript(text);
  }
  bool holdsPreservableRecording(uint64_t sessionID) const override {
    const auto& streamer = controller.alternate_->streamer();
    const auto& writer = streamer ? streamer->recoveryWriter() : nullptr;
    return sessionID == controller.currentSessionID_ &&
           (controller.state_ == State::recording || controller.state_ == State::finishing) && writer &&
           !writer->recoveryUnavailable();
  }
  std::function<std::shared_ptr<RecoverableAudioRecording>()> stopCaptureForPreservation() override {
    auto& c = controller;
    cancelDictationTask(c.finishTask_);
    c.finish_->cancelWatchdog();
    if (c.state_ == State::recording) c.setState(State::finishing);
    c.capture_->stopAudioEngineAndReleaseFirstTapPreparation("encrypted recovery preservation");
    c.capture_->removeInputTapIfNeeded();
    if (c.hybridFanout_)
      c.hybridFanout_->flush(c.activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
    // The analyzer's start, the finish on its text and its session go; the
    // fan-out after its flush.
    c.alternate_->repairLadder().state().cancelAppleFallbackTask();
    c.onDevice_->releaseBridge();
    c.appleSpeech_->releaseAnalyzer(c.configuration_.operatingSystemMajorVersion >= 26);
    if (c.hybridFanout_) {
      c.hybridFanout_->cancel();
      c.hybridFanout_.reset();
    }
    c.alternate_->streamer()->finish();
    int64_t durationMilliseconds = 0;
    if (c.recordingStartedAt_) {
      const double elapsed = c.clock_.referenceDateSeconds() - *c.recordingStartedAt_;
      durationMilliseconds = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(elapsed * 1000.0)));
    }
    c.recordingStartedAt_.reset();
    Diagnostics::shared().record("[EncryptedRecovery] session=" + std::to_string(c.currentSessionID_) +
                                 " phase=preserving_after_transport_failure durationMilliseconds=" +
                                 std::to_string(durationMilliseconds));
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
  Phase phase() const override {
    switch (controller.state_) {
      case State::requestingPermission: return Phase::starting;
      case State::recording: return Phase::recording;
      case State::finishing: return Phase::finishing;
      default: return Phase::other;
    }
  }
  DevelopmentTranscriptionProvider provider() const override { return controller.activeTranscriptionProvider_; }
  bool captureContinuesWhileFinishing() const override {
    return controller.microphone_->engine()->isRunning() && controller.finishTask_ != nullptr;
  }
  void enterFinishing() override { controller.setState(State::finishing); }
  void fail(const std::string& message) override { controller.fail(message, false); }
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
    controller.recordStartupPhase(phase, detail);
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
  void trace(const std::string& kind, const std::map<std::string, std::string>& fields) override {
    controller.feedback_.trace()->append(kind, fields);
  }
  void automaticTurnCompleted(const std::string& transcript, uint64_t sessionID, int64_t turnIndex) override {
    controller.observer_->automaticTurnCompleted(AutomaticTurnCompletion{transcript, sessionID, turnIndex});
  }
  AudioSpeechMetrics speechMetricsSnapshot() override {
    return controller.audioStreamerSpeechMetrics();
  }
  std::string diagnosticTraceID() const override { return controller.diagnosticTraceID(); }
  HybridOnDeviceLane& onDeviceLane() override { return *controller.onDevice_; }
  bool appleSpeechAvailable() const override { return controller.configuration_.appleSpeechAvailabilityProvider(); }
  void startOnDeviceBridge(uint64_t sessionID, const platform::AudioFormat& format,
                           const std::shared_ptr<HybridProviderAudioFanout>& fanout) override {
    controller.onDevice_->start(sessionID, format, fanout, DevelopmentTranscriptionProvider::alternateSpeech,
                                *controller.preparation_);
  }
  bool authorityEstablished() const override { return controller.live_.authorityEstablished(); }
  void setAuthorityEstablished(bool established) override { controller.live_.setAuthorityEstablished(established); }
  void adoptFanout(std::shared_ptr<HybridProviderAudioFanout> fanout) override {
    controller.hybridFanout_ = std::move(fanout);
  }
  std::shared_ptr<HybridProviderAudioFanout> fanout() const override { return controller.hybridFanout_; }
  int operatingSystemMajorVersion() const override { return controller.configuration_.operatingSystemMajorVersion; }
  void endCapture() override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation("recording finalized");
    controller.capture_->removeInputTapIfNeeded();
  }
  DictationTask holdFinishWatchdog() override { return controller.finish_->holdWatchdog(); }
  void releaseFinishWatchdog(const DictationTask& task) override { controller.finish_->releaseWatchdog(task); }
  void cancelFinishWatchdog() override { controller.finish_->cancelWatchdog(); }
  void repairStarted() override {
    auto& completion = *controller.completer_;
    // A second repair before the shown text moved keeps the first baseline.
    if (!completion.repairVisibleBaseline())
      completion.awaitVisibleRepairProgress(completion.latestAcknowledgedVisibleTranscript());
  }
  void repairWaitEnded() override { controller.completer_->endVisibleRepairWait(); }
  void transportDegraded(bool repair) override {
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
  bool startupIsCurrent(uint64_t sessionID) const override { return takesLiveEvents(sessionID); }
  bool takesLiveEvents(uint64_t sessionID) const override {
    const auto state = controller.state_;
    return sessionID == controller.currentSessionID_ &&
           controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe &&
           (state == State::requestingPermission || state == State::recording || state == State::finishing ||
            state == State::recovering);
  }
  bool recording() const override { return controller.state_ == State::recording; }
  SupplementalDictationRecovering* supplementalRecovery() const override {
    return controller.supplementalRecovery_.get();
  }
  DictationRecordingReview* recordingReview() const override { return controller.review_->review().get(); }
  DictationLiveReviewing& reviewing() override { return *controller.review_; }
  DictationOnDeviceProvisional* onDeviceProvisional() const override {
    return controller.onDevice_->provisional().get();
  }
  DictationFeedbackTrace* feedbackTrace() const override { return controller.feedback_.trace().get(); }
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
    controller.handleSpeechStreamFailure(error, sessionID);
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
  void recoveryChanged(bool reconnecting) override { controller.noticeSpeechStreamRecovery(reconnecting); }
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
    auto server = std::dynamic_pointer_cast<ServerDictationConnection>(connection.connection());
    const auto review = controller.review_->review();
    if (!server || !review || !review->remote()) throw SpeechStreamSessionError::invalidHandshake();
    if (finishing) review->beginFinish();
    if (const auto& trace = review->feedbackTrace()) server->bindRecordingHistory(trace->id());
    review->remote()->bind(server);
  }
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
  bool finishing(uint64_t sessionID) const override {
    return controller.state_ == State::finishing && controller.currentSessionID_ == sessionID;
  }
  DevelopmentTranscriptionProvider provider() const override { return controller.activeTranscriptionProvider_; }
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
    controller.handleSpeechStreamFailure(error, sessionID);
  }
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
  bool feedbackFinishActive() const override { return controller.feedbackFinishIsActive_; }
  TranscriptDestination destination() const override { return controller.transcriptDestination_; }
  std::shared_ptr<DictationFeedbackTrace> feedbackTrace() const override { return controller.feedback_.trace(); }
  std::optional<double> recordingStartedAt() const override { return controller.recordingStartedAt_; }
  std::optional<double> explicitFinishRequestedAt() const override { return controller.explicitFinishRequestedAt_; }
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
  std::string onDeviceEvidenceTranscript() const override {
    const auto& provisional = controller.onDevice_->provisional();
    return provisional ? provisional->latestEvidenceTranscript() : std::string();
  }
  std::string onDeviceOpening() const override {
    const auto& provisional = controller.onDevice_->provisional();
    if (controller.live_.authorityEstablished() || !provisional || provisional->provisionalWordsShown() < 1) return {};
    return provisional->latestProvisionalTranscript();
  }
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
    controller.handleSpeechStreamFailure(error, sessionID);
  }
  void endCapture(const std::string& reason) override {
    controller.capture_->stopAudioEngineAndReleaseFirstTapPreparation(reason);
    controller.capture_->removeInputTapIfNeeded();
    if (controller.hybridFanout_) controller.hybridFanout_->flush(false);
    controller.speechStream_->endInput();
  }
  DictationTask holdSpeechStreamFinish() override { return controller.finish_->holdSpeechStreamFinish(); }
  void cancelSpeechStreamFinish() override { controller.finish_->cancelSpeechStreamFinish(); }
  DictationTask restartFinishTask() override { return restartDictationTask(controller.finishTask_); }
  void cancelFinishTask() override { cancelDictationTask(controller.finishTask_); }
  void complete(const std::string& text, const std::string& source) override { controller.completer_->complete(text, source); }
  void closeEmpty() override {
    controller.cleanUp();
    controller.feedback_.publishObservedFinal("");
  }
  bool offerKeptRecording(const std::string& message) override {
    const bool manualOffered = !controller.recovery_->interruptedBatchTranscribe();
    controller.setState(State::recoveryAvailable);
    controller.publishRecoveryAvailable(message);
    return manualOffered;
  }
  bool keepRecordingAfterFailedFinish(uint64_t sessionID) override {
    return controller.keepRecordingAfterFailedFinish(sessionID);
  }
  void fail(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

DictationController::~DictationController() {
  // Tasks that outlive the controller stop at their next step.
  for (auto* task : {&startupTask_, &finishTask_})
    if (*task) (*task)->cancel();
  // The alternate lane ends its transport and stream as it goes.
}

const std::shared_ptr<SpeechStreamSessionControlling>& DictationController::speechStreamSession() const {
  return speechStream_->stream();
}

// Unset functions of the configuration take their defaults.
void DictationController::applyConfigurationDefaults() {
  if (!configuration_.appleSpeechAvailabilityProvider) configuration_.appleSpeechAvailabilityProvider = [] { return false; };
  if (!configuration_.appleSpeechPreparationFactory) {
    configuration_.appleSpeechPreparationFactory = [mainThread = &mainThread_](uint64_t,
                                                                 Configuration::PreparationCompletion completion) {
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(AppleSpeechAnalyzerSessionError::unavailable()));
      });
    };
  }
  if (!configuration_.primarySpeechCredentialProvider) configuration_.primarySpeechCredentialProvider = [] { return std::optional<std::string>(); };
  if (!configuration_.speechStreamPreparationFactory) {
    auto credential = configuration_.primarySpeechCredentialProvider;
    configuration_.speechStreamPreparationFactory = [credential, mainThread = &mainThread_](
                                          uint64_t, SpeechStreamMode, Configuration::PreparationCompletion completion) {
      // The credential is consulted and its answer ignored: without an
      // injected transport there is nothing to connect with.
      (void)credential();
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
      });
    };
  }
  if (!configuration_.alternateSpeechConnectionFactory) {
    // No endpoint of the alternate provider is configured in this build.
    configuration_.alternateSpeechConnectionFactory = [](const std::string&) {
      return std::shared_ptr<AlternateSpeechStreamingConnection>();
    };
  }
  if (!configuration_.microphoneAuthorizationProvider) {
    configuration_.microphoneAuthorizationProvider = [authorization = configuration_.microphoneAuthorization] { return authorization->status(); };
  }
  if (!configuration_.microphonePermissionRequest) {
    configuration_.microphonePermissionRequest = [authorization = configuration_.microphoneAuthorization,
                                    mainThread = &mainThread_](std::function<void(bool)> completion) {
      authorization->requestAccess(
          [completion = std::move(completion), mainThread](bool granted) {
            mainThread->post([completion, granted] { completion(granted); });
          });
    };
  }
  if (!configuration_.microphoneUIDProvider) {
    configuration_.microphoneUIDProvider = [] {
      return TaskTestRuntime::defaults().string(MicrophoneInput::kSelectedUIDKey).value_or("");
    };
  }
  if (!configuration_.alternateSpeechAccessToken) {
    configuration_.alternateSpeechAccessToken = [](double minimumValiditySeconds, Configuration::AccessTokenCompletion completion) {
      BetaServiceClient::shared().accessToken(minimumValiditySeconds, std::move(completion));
    };
  }
}

void DictationController::makeProviderPreparation() {
  // The component is owned here and used only while this controller lives.
  DictationProviderPreparation::Host host;
  host.state = [this] { return state_; };
  host.provider = configuration_.transcriptionProvider;
  host.speechStreamMode = configuration_.speechStreamMode;
  host.appleSpeechAvailable = configuration_.appleSpeechAvailabilityProvider;
  host.appleSpeechFactory = configuration_.appleSpeechPreparationFactory;
  host.speechStreamFactory = configuration_.speechStreamPreparationFactory;
  host.accessToken = configuration_.alternateSpeechAccessToken;
  host.releaseGraceMilliseconds = configuration_.preparationReleaseGraceMilliseconds;
  host.releaseFirstTapMicrophone = [this](const std::string& reason) {
    return releaseFirstTapMicrophonePreparation(reason);
  };
  // Nothing holds a first-tap preparation (the first tap always defers), so
  // there is no release to schedule.
  host.scheduleFirstTapMicrophoneRelease = [](const std::string&, int64_t) {};
  host.firstTapMicrophonePrepared = [this] { return microphone_->hasPreparedFirstTap(); };
  preparation_ = DictationProviderPreparation::make(std::move(host), scheduler_, mainThread_);
}

void DictationController::initialize() {
  applyConfigurationDefaults();
  recoveryHost_ = std::make_unique<RecoveryHost>(*this);
  recovery_ = std::make_unique<DictationRecoveryLane>(*recoveryHost_, weak_from_this(), DictationRecoveryLane::Settings{configuration_.durableRecoveryEnabled,
                                                                      std::move(configuration_.interruptedBatchTranscribe),
                                                                      std::move(configuration_.durableJournalStore)},
                                                      scheduler_, mainThread_);
  finishHost_ = std::make_unique<FinishHost>(*this);
  finish_ = std::make_unique<DictationFinishLanes>(*finishHost_, weak_from_this(), scheduler_,
                                                   mainThread_);
  makeCompletion();
  reviewHost_ = std::make_unique<ReviewHost>(*this);
  review_ = std::make_unique<DictationReviewLane>(*reviewHost_, weak_from_this(), scheduler_, mainThread_,
                                                  DictationReviewLane::Settings{configuration_.dictationReviewer, configuration_.serverOwnedDictation});
  microphone_ = std::make_unique<DictationMicrophoneRoute>(*configuration_.audioHardware, configuration_.microphoneUIDProvider,
                                                         std::move(configuration_.audioEngine),
                                                         std::move(configuration_.microphoneInputPrewarmDriver),
                                                         mainThread_);
  observeNetworkQuality();
  updateAdmission_ = AppUpdateAdmission::sharedPointer();
  makeProviderPreparation();
  captureHost_ = std::make_unique<CaptureHost>(*this);
  capture_ = std::make_unique<DictationAudioCapture>(*captureHost_, clock_);
  audioGate_ = std::make_unique<DictationAudioPreparationGate>(*captureHost_, weak_from_this());
  auto onDevice = std::make_shared<OnDeviceSpeechStarter>(configuration_.appleSpeechPreparationFactory, configuration_.onDeviceSpeech,
                                                          mainThread_, clock_);
  appleSpeechHost_ = std::make_unique<AppleSpeechHost>(*this);
  std::shared_ptr<DictationAppleSpeechStarting> appleStarter = onDevice;
  if (configuration_.appleSpeechStarter) appleStarter = configuration_.appleSpeechStarter;
  appleSpeech_ = std::make_shared<AppleSpeechProviderSession>(*appleSpeechHost_, weak_from_this(), appleStarter);
  onDeviceHost_ = std::make_unique<OnDeviceHost>(*this);
  onDevice_ = std::make_unique<HybridOnDeviceLane>(*onDeviceHost_, weak_from_this(), clock_,
                                                   mainThread_, onDevice->bridgeAnalyzer(),
                                                   std::move(configuration_.hybridAppleFallbackFinisher));
  speechStreamHost_ = std::make_unique<SpeechStreamHost>(*this);
  speechLive_ = std::make_unique<SpeechStreamLiveLane>(*speechStreamHost_, clock_, live_);
  speechStream_ = std::make_shared<SpeechStreamProviderSession>(*speechStreamHost_, weak_from_this(),
                                                                mainThread_,
                                                                clock_,
                                                                configuration_.speechStreamPreparationFactory,
                                                                configuration_.speechStreamSessionFactory);
  alternateHost_ = std::make_unique<AlternateHost>(*this);
  alternate_ = std::make_unique<DictationAlternateLane>(
      *alternateHost_, weak_from_this(), clock_, scheduler_, mainThread_,
      DictationAlternateLane::Settings{configuration_.alternateSpeechConnectionFactory, configuration_.alternateSpeechAccessToken,
                                       configuration_.networkQualityTracker});
  if (configuration_.alternateSpeechRecoveryRecordingFactory)
    alternate_->session().setRecoveryRecordingFactory(configuration_.alternateSpeechRecoveryRecordingFactory);
}

// What the on-device lane reads of the session and asks of it. Owned by
// the controller and used only while it lives.
struct DictationController::OnDeviceHost final : HybridOnDeviceLane::Host {
  explicit OnDeviceHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  DevelopmentTranscriptionProvider activeProvider() const override {
    return controller.activeTranscriptionProvider_;
  }
  bool sessionInProgress() const override {
    const auto state = controller.state_;
    return state == State::requestingPermission || state == State::recording || state == State::finishing;
  }
  bool finishing() const override { return controller.state_ == State::finishing; }
  bool serverAuthorityEstablished() const override { return controller.live_.authorityEstablished(); }
  void describeSession(HybridProvisionalText::Context& context) override {
    context.trace = controller.feedback_.trace().get();
    context.review = controller.review_->review().get();
    context.recovery = controller.supplementalRecovery_.get();
    context.speechStreamTranscript = controller.live_.transcript();
    context.recordingStartedAt = controller.recordingStartedAt_;
    context.publish = [&controller = controller](const std::string& text, const std::string& reason) {
      controller.feedback_.publishObservedPartial(text, LocalRecordingSource::systemRecognizer, reason);
    };
  }
  void republishServerTranscript(DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                 const std::string& eventType) override {
    // The provisional text was just dropped, so the server's transcript is
    // no longer held back by it.
    if (provider == DevelopmentTranscriptionProvider::alternateSpeech)
      controller.alternate_->publishTranscriptIfReady(sessionID, eventType);
    else if (provider == DevelopmentTranscriptionProvider::speechStreamTranscribe)
      controller.speechLive_->publishIfReady(sessionID, eventType);
  }
  void stopSupplementalMonitoring() override {
    if (controller.supplementalRecovery_) controller.supplementalRecovery_->stopMonitoring();
  }
  void cancelFinishWatchdog() override { controller.finish_->cancelWatchdog(); }
  void complete(const std::string& transcript, const std::string& source) override {
    controller.completer_->complete(transcript, source);
  }
  int operatingSystemMajorVersion() const override { return controller.configuration_.operatingSystemMajorVersion; }

  DictationController& controller;
};

// What the capture borrows from the controller. Owned by the controller and
// used only while it lives.
struct DictationController::CaptureHost final : DictationAudioCapture::Host, DictationAudioPreparationGate::Host {
  explicit CaptureHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  bool acceptsCapture() const override {
    return controller.state_ == State::requestingPermission || controller.state_ == State::recording;
  }
  std::function<bool()> startupCancellation() const override {
    return [task = controller.startupTask_] { return dictationTaskCancelled(task); };
  }
  void askOwner(std::function<void(bool)> answer) override {
    controller.observer_->prepareAudioCapture(std::move(answer));
  }
  void fail(const std::string& message) override { controller.fail(message, false); }
  platform::AudioEngine& audioEngine() override { return *controller.microphone_->engine(); }
  MicrophoneInputPrewarmDriving& microphoneInputPrewarmDriver() override {
    return *controller.microphone_->prewarmDriver();
  }
  bool inputTapInstalled() const override { return controller.microphone_->inputTapInstalled(); }
  void setInputTapInstalled(bool installed) override { controller.microphone_->setInputTapInstalled(installed); }
  std::shared_ptr<DictationLatencyTrace> latencyTrace() override { return controller.startup_.trace(); }
  void consumeFirstTapMicrophonePreparation() override { controller.microphone_->consumeFirstTapPreparation(); }
  void clearPreparedMicrophoneInputForFirstTap() override { controller.microphone_->clearPreparedFirstTap(); }
  void captureStarted(double recordingStartedAt) override {
    controller.recordingStartedAt_ = recordingStartedAt;
    controller.setState(State::recording);
  }
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker() override {
    return controller.configuration_.networkQualityTracker;
  }
  DevelopmentTranscriptionProvider activeTranscriptionProvider() const override {
    return controller.activeTranscriptionProvider_;
  }
  void recordStartupPhase(const std::string& phase, const std::string& detail) override {
    controller.recordStartupPhase(phase, detail);
  }
  void fail(const std::string& message, bool requiresAppUpdate) override {
    controller.fail(message, requiresAppUpdate);
  }

  DictationController& controller;
};

// The on-device analyzer's view of a recording on it. Owned by the
// controller and used only while it lives.
struct DictationController::AppleSpeechHost final : AppleSpeechProviderSession::Host {
  using Stage = AppleSpeechProviderSession::Stage;
  explicit AppleSpeechHost(DictationController& controller) : controller(controller) {}
  Stage stage(uint64_t sessionID) const override {
    if (sessionID != controller.currentSessionID_) return Stage::gone;
    switch (controller.state_) {
      case State::requestingPermission: return Stage::starting;
      case State::recording:
      case State::finishing: return Stage::capturing;
      default: return Stage::other;
    }
  }
  bool runsOnAnalyzer() const override {
    return controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
  }
  bool analyzerAvailable() const override { return controller.configuration_.appleSpeechAvailabilityProvider(); }
  std::optional<platform::AudioFormat> openMicrophone() override { return controller.runMicrophoneStep(); }
  // The level reporter, then the owner's capture preparation, then the tap
  // into the analyzer.
  void analyzerStarted(uint64_t sessionID, const platform::AudioFormat& format,
                       const std::shared_ptr<DictationAppleSpeechSession>& analyzer) override {
    std::weak_ptr<DictationController> weakSelf = controller.weak_from_this();
    auto reporter =
        std::make_shared<AlternateSpeechAudioLevelReporter>(controller.clock_, [weakSelf, sessionID](LocalAudioLevelSample sample) {
          if (auto self = weakSelf.lock()) self->feedback_.publishAudioLevel(sample.amplitudeLevel, sessionID);
        }, controller.mainThread_);
    controller.alternate_->holdLevelReporter(reporter);
    const std::string detail = "provider=appleSpeechAnalyzer captureDuringCue=false";
    controller.recordStartupPhase("listening_cue_started", detail);
    controller.audioGate_->prepare(sessionID, [weakSelf, sessionID, format, analyzer, reporter, detail](bool ok) {
      auto self = weakSelf.lock();
      if (!ok || !self) return;
      self->recordStartupPhase("listening_cue_finished", detail);
      if (!self->capture_->startAppleSpeechAudioCapture(format, analyzer, reporter, sessionID, "after")) return;
      const auto analyzerRate = static_cast<int64_t>(std::trunc(analyzer->analyzerSampleRate()));
      self->recordStartupPhase("apple_speech_ready", "locale=" + analyzer->localeIdentifier() +
                                                         " analyzerRate=" + std::to_string(analyzerRate));
    });
  }
  void partialTranscript(uint64_t, const std::string& text) override {
    controller.feedback_.publishObservedPartial(text, std::nullopt, "application_callback");
  }
  void failed(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

DictationController::PreparationState DictationController::preparationState() const {
  return preparation_->preparationState();
}

// ---- State observer

void DictationController::setObserver(DictationControllerObserver* observer) {
  observer_ = observer ? observer : &neutralObserver();
}

}  // namespace rz
