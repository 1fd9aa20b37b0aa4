#include "dictation/DictationController.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/SpeechStreamProviderSession.h"
#include "dictation/DictationAudioCapture.h"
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

std::string DictationController::preparationStateName(PreparationState state) {
  switch (state) {
    case PreparationState::idle: return "idle";
    case PreparationState::connecting: return "connecting";
    case PreparationState::ready: return "ready";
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

DictationController::DictationController(platform::Scheduler& scheduler, platform::TaskRunner& mainThread,
                                         Configuration c)
    : scheduler_(scheduler),
      clock_(scheduler_.clock()),
      mainThread_(mainThread),
      credentialProvider_(std::move(c.credentialProvider)),
      batchTranscriber_(std::move(c.batchTranscriber)),
      networkPathObserver_(std::move(c.networkPathObserver)),
      networkQualityTracker_(std::move(c.networkQualityTracker)),
      configuredTranscriptionProvider_(
          c.transcriptionProvider == DevelopmentTranscriptionProvider::retiredSpeechV2Realtime
              ? DevelopmentTranscriptionProvider::speechStreamTranscribe
              : c.transcriptionProvider),
      activeTranscriptionProvider_(configuredTranscriptionProvider_),
      configuredSpeechStreamMode_(c.speechStreamMode),
      configuredTrailingCaptureMilliseconds_(
          c.trailingCaptureMilliseconds == 0 || c.trailingCaptureMilliseconds == 300 ? c.trailingCaptureMilliseconds
                                                                                     : 300),
      configuredStreamingConfiguration_(c.streamingConfiguration),
      supplementalRecoveryFactory_(std::move(c.supplementalRecoveryFactory)),
      diagnosticAudioArchive_(std::move(c.diagnosticAudioArchive)),
      appleSpeechAvailabilityProvider_(std::move(c.appleSpeechAvailabilityProvider)),
      appleSpeechPreparationFactory_(std::move(c.appleSpeechPreparationFactory)),
      speechStreamPreparationFactory_(std::move(c.speechStreamPreparationFactory)),
      primarySpeechCredentialProvider_(std::move(c.primarySpeechCredentialProvider)),
      dictationReviewer_(std::move(c.dictationReviewer)),
      serverOwnedDictation_(c.serverOwnedDictation),
      hasInjectedDictationTransport_(static_cast<bool>(speechStreamPreparationFactory_)),
      hybridAppleFallbackFinisher_(std::move(c.hybridAppleFallbackFinisher)),
      alternateSpeechConnectionFactory_(std::move(c.alternateSpeechConnectionFactory)),
      terminalCommandTextPolicy_(std::move(c.terminalCommandTextPolicy)),
      ownMicrophoneAuthorization_(c.microphoneAuthorization ? nullptr
                                                            : std::make_shared<platform::MicrophoneAuthorization>()),
      ownAudioHardware_(c.audioHardware ? nullptr : std::make_shared<platform::audio::AudioHardware>()),
      microphoneAuthorization_(c.microphoneAuthorization ? c.microphoneAuthorization
                                                         : ownMicrophoneAuthorization_.get()),
      audioHardware_(c.audioHardware ? c.audioHardware : ownAudioHardware_.get()),
      microphoneAuthorizationProvider_(std::move(c.microphoneAuthorizationProvider)),
      microphonePermissionRequest_(std::move(c.microphonePermissionRequest)),
      configuredPrewarmDriver_(std::move(c.microphoneInputPrewarmDriver)),
      microphoneUIDProvider_(std::move(c.microphoneUIDProvider)),
      configuredAudioEngine_(std::move(c.audioEngine)),
      preparationReleaseGraceDurationMilliseconds_(c.preparationReleaseGraceMilliseconds),
      alternateSpeechAccessToken_(std::move(c.alternateSpeechAccessToken)),
      onDeviceSpeech_(c.onDeviceSpeech),
      recoverySettings_{c.durableRecoveryEnabled, std::move(c.interruptedBatchTranscribe),
                        std::move(c.durableJournalStore)} {}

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
    if (controller.onAutomaticRecoveryAttempt) controller.onAutomaticRecoveryAttempt(attempt);
  }
  void stageChanged(AlternateSpeechBatchTranscriptionStage stage) override {
    if (controller.onRecoveryStageChange) controller.onRecoveryStageChange(stage);
  }
  void accessToken(double minimumValiditySeconds, TokenCompletion completion) override {
    controller.alternateSpeechAccessToken_(minimumValiditySeconds, std::move(completion));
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
    return controller.dictationRecordingReview_;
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
    if (controller.onTranscript) controller.onTranscript(text);
  }
  bool holdsPreservableRecording(uint64_t sessionID) const override {
    const auto& streamer = controller.audioStreamer_;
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
    c.removeInputTapIfNeeded();
    if (c.hybridFanout_)
      c.hybridFanout_->flush(c.activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe);
    // The analyzer's start, the finish on its text and its session go; the
    // fan-out after its flush.
    c.repairLadder().state().cancelAppleFallbackTask();
    c.onDevice_->releaseBridge();
    c.appleSpeech_->releaseAnalyzer(c.operatingSystemMajorVersion_ >= 26);
    if (c.hybridFanout_) {
      c.hybridFanout_->cancel();
      c.hybridFanout_.reset();
    }
    c.audioStreamer_->finish();
    int64_t durationMilliseconds = 0;
    if (c.recordingStartedAt_) {
      const double elapsed = c.clock_.referenceDateSeconds() - *c.recordingStartedAt_;
      durationMilliseconds = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(elapsed * 1000.0)));
    }
    c.recordingStartedAt_.reset();
    Diagnostics::shared().record("[EncryptedRecovery] session=" + std::to_string(c.currentSessionID_) +
                                 " phase=preserving_after_transport_failure durationMilliseconds=" +
                                 std::to_string(durationMilliseconds));
    return [streamer = c.audioStreamer_] { return streamer->finalizedRecoveryRecording(); };
  }

  DictationController& controller;
};

// The alternate provider's session reports to the controller's own
// components, only while the controller lives.
struct DictationController::AlternateHost final : AlternateSpeechProviderSession::Host,
                                                  AlternateSpeechRepairLadder::Host {
  explicit AlternateHost(DictationController& controller) : controller(controller) {}
  void consumeEvent(uint64_t sessionID, uint64_t generation, const AlternateSpeechSTTEvent& event) override {
    controller.consumeAlternateSpeechEvent(sessionID, generation, event);
  }
  void consumeFailure(uint64_t sessionID, uint64_t generation, const std::string& message,
                      const std::string& diagnostic, const std::string& stage, bool recoverCurrentRecording,
                      bool documentedAutomaticServerClose, const NetworkFailureSignal* signal) override {
    controller.consumeAlternateSpeechFailure(sessionID, generation, message, diagnostic, stage,
                                             recoverCurrentRecording, documentedAutomaticServerClose, signal);
  }
  void consumeSendReceipt(uint64_t sessionID, uint64_t generation, int64_t chunks, int64_t bytes) override {
    controller.alternateEvents_->sendReceipt(sessionID, generation, chunks, bytes);
  }
  bool sessionIsLive(uint64_t sessionID) const override {
    const auto state = controller.state_;
    return sessionID == controller.currentSessionID_ &&
           (state == State::requestingPermission || state == State::recording || state == State::finishing);
  }
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == controller.currentSessionID_; }
  bool automaticTurns() const override {
    return controller.activeStreamingConfiguration_.mode == AlternateSpeechStreamingConfiguration::Mode::automaticTurns;
  }
  void recordStartupPhase(const std::string& phase, const std::string& detail) override {
    controller.recordStartupPhase(phase, detail);
  }
  void preparedConnectionReleased() override { controller.preparation_->setPreparationState(PreparationState::idle); }
  void connectionFailed(uint64_t sessionID, const std::string& message, const std::string& stage,
                        const NetworkFailureSignal& signal) override {
    controller.handleRecoverableTransportFailure(sessionID, message, stage, &signal);
  }
  void connectionOpened(uint64_t sessionID, int64_t waitedMilliseconds, const std::string& source) override {
    const std::string waited = std::to_string(waitedMilliseconds);
    controller.recordStartupPhase("transcription_connected",
                                  "source=" + source + " waitAfterCaptureMilliseconds=" + waited);
    if (controller.networkQualityTracker_)
      controller.networkQualityTracker_->markConnectionOpened(sessionID, waitedMilliseconds, source, false);
  }

  // The repair ladder's view of the recording.
  bool isRecording(uint64_t sessionID) const override {
    return sessionID == controller.currentSessionID_ && controller.state_ == State::recording;
  }
  bool runsOnAlternateSpeech() const override {
    return controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::alternateSpeech;
  }
  std::shared_ptr<AlternateSpeechAudioStreamer> repairAudioStreamer() const override {
    return controller.audioStreamer_;
  }
  AlternateSpeechStreamingConfiguration repairStreamingConfiguration() const override {
    return controller.activeStreamingConfiguration_;
  }
  void repairStarted() override {
    auto& completion = *controller.completer_;
    // A second repair before the shown text moved keeps the first baseline.
    if (!completion.repairVisibleBaseline())
      completion.awaitVisibleRepairProgress(completion.latestAcknowledgedVisibleTranscript());
    controller.alternateEvents_->clearRequestID();
  }
  void repairWaitEnded() override { controller.completer_->endVisibleRepairWait(); }
  void replacementStarting(bool replays) override {
    controller.alternateEvents_->accumulator().beginReplacementGeneration(replays);
  }
  void transportDegraded(bool repair) override {
    if (!controller.onNetworkQualityChange) return;
    const auto path = controller.networkPathObserver_ ? controller.networkPathObserver_->currentSnapshot()
                                                      : NetworkPathSnapshot::unknown();
    controller.onNetworkQualityChange(AlternateSpeechRepairLadder::degradedState(repair, path));
  }

  DictationController& controller;
};

// The speech stream reports to the controller's own lanes, only while the
// controller lives.
struct DictationController::SpeechStreamHost final : SpeechStreamProviderSession::Host {
  explicit SpeechStreamHost(DictationController& controller) : controller(controller) {}
  bool startupIsCurrent(uint64_t sessionID) const override {
    const auto state = controller.state_;
    return sessionID == controller.currentSessionID_ &&
           controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::speechStreamTranscribe &&
           (state == State::requestingPermission || state == State::recording || state == State::finishing ||
            state == State::recovering);
  }
  bool isCurrentSession(uint64_t sessionID) const override { return sessionID == controller.currentSessionID_; }
  bool recordingReviewed() const override { return controller.dictationRecordingReview_ != nullptr; }
  void consumeFailure(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    controller.handleSpeechStreamFailure(error, sessionID);
  }
  void consumePartial(const std::string& text, uint64_t sessionID) override {
    controller.consumeSpeechStreamPartial(text, sessionID);
  }
  void consumeCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID) override {
    controller.consumeSpeechStreamCheckpoint(checkpoint, sessionID, true);
  }
  void consumeObservation(const SpeechStreamTranscriptObservation& observation, uint64_t sessionID) override {
    controller.consumeSpeechStreamObservation(observation, sessionID);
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
    const auto review = controller.dictationRecordingReview_;
    if (!server || !review || !review->remote()) throw SpeechStreamSessionError::invalidHandshake();
    if (finishing) review->beginFinish();
    if (const auto& trace = review->feedbackTrace()) server->bindRecordingHistory(trace->id());
    review->remote()->bind(server);
  }
  void attached(uint64_t sessionID, bool recoveryPending) override {
    if (!controller.networkQualityTracker_) return;
    const auto startedAt = controller.onDevice_->startedAt();
    const int64_t elapsed =
        startedAt ? static_cast<int64_t>((controller.clock_.referenceDateSeconds() - *startedAt) * 1000.0)
                  : 0;
    controller.networkQualityTracker_->markConnectionOpened(sessionID, elapsed, "dictation_attached",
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
    controller.removeInputTapIfNeeded();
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
  bool analyzerCanFinish() const override { return controller.operatingSystemMajorVersion_ >= 26; }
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
    controller.alternateFinish_->finalize(sessionID, durationMilliseconds);
  }
  void complete(const std::string& text, const std::string& source) override { controller.completer_->complete(text, source); }
  void fail(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

DictationController::~DictationController() {
  // Tasks that outlive the controller stop at their next step.
  for (auto* task : {&startupTask_, &finishTask_})
    if (*task) (*task)->cancel();
  if (alternate_) alternate_->stopLanes();
  // A sender waiting for audio takes its next step only when the stream
  // moves; it holds the streamer that feeds it, so the stream is ended here.
  if (audioStreamer_) audioStreamer_->journal().finish();
}

const std::shared_ptr<SpeechStreamSessionControlling>& DictationController::speechStreamSession() const {
  return speechStream_->stream();
}

// Unset functions of the configuration take their defaults.
void DictationController::applyConfigurationDefaults() {
  if (!appleSpeechAvailabilityProvider_) appleSpeechAvailabilityProvider_ = [] { return false; };
  if (!appleSpeechPreparationFactory_) {
    appleSpeechPreparationFactory_ = [mainThread = &mainThread_](uint64_t,
                                                                 Configuration::PreparationCompletion completion) {
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(AppleSpeechAnalyzerSessionError::unavailable()));
      });
    };
  }
  if (!primarySpeechCredentialProvider_) primarySpeechCredentialProvider_ = [] { return std::optional<std::string>(); };
  if (!speechStreamPreparationFactory_) {
    auto credential = primarySpeechCredentialProvider_;
    speechStreamPreparationFactory_ = [credential, mainThread = &mainThread_](
                                          uint64_t, SpeechStreamMode, Configuration::PreparationCompletion completion) {
      // The credential is consulted and its answer ignored: without an
      // injected transport there is nothing to connect with.
      (void)credential();
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
      });
    };
  }
  if (!alternateSpeechConnectionFactory_) {
    // No endpoint of the alternate provider is configured in this build.
    alternateSpeechConnectionFactory_ = [](const std::string&) {
      return std::shared_ptr<AlternateSpeechStreamingConnection>();
    };
  }
  if (!microphoneAuthorizationProvider_) {
    microphoneAuthorizationProvider_ = [authorization = microphoneAuthorization_] { return authorization->status(); };
  }
  if (!microphonePermissionRequest_) {
    microphonePermissionRequest_ = [authorization = microphoneAuthorization_,
                                    mainThread = &mainThread_](std::function<void(bool)> completion) {
      authorization->requestAccess(
          [completion = std::move(completion), mainThread](bool granted) {
            mainThread->post([completion, granted] { completion(granted); });
          });
    };
  }
  if (!microphoneUIDProvider_) {
    microphoneUIDProvider_ = [] {
      return TaskTestRuntime::defaults().string(MicrophoneInput::kSelectedUIDKey).value_or("");
    };
  }
  if (!alternateSpeechAccessToken_) {
    alternateSpeechAccessToken_ = [](double minimumValiditySeconds, Configuration::AccessTokenCompletion completion) {
      BetaServiceClient::shared().accessToken(minimumValiditySeconds, std::move(completion));
    };
  }
}

void DictationController::makeProviderPreparation() {
  // The component is owned here and used only while this controller lives.
  DictationProviderPreparation::Host host;
  host.state = [this] { return state_; };
  host.provider = configuredTranscriptionProvider_;
  host.speechStreamMode = configuredSpeechStreamMode_;
  host.appleSpeechAvailable = appleSpeechAvailabilityProvider_;
  host.appleSpeechFactory = appleSpeechPreparationFactory_;
  host.speechStreamFactory = speechStreamPreparationFactory_;
  host.accessToken = alternateSpeechAccessToken_;
  host.releaseGraceMilliseconds = preparationReleaseGraceDurationMilliseconds_;
  host.releaseFirstTapMicrophone = [this](const std::string& reason) {
    return releaseFirstTapMicrophonePreparation(reason);
  };
  host.scheduleFirstTapMicrophoneRelease = [this](const std::string& reason, int64_t grace) {
    scheduleFirstTapMicrophonePreparationRelease(reason, grace);
  };
  host.firstTapMicrophonePrepared = [this] { return microphone_->hasPreparedFirstTap(); };
  preparation_ = DictationProviderPreparation::make(std::move(host), scheduler_);
}

void DictationController::initialize() {
  applyConfigurationDefaults();
  recoveryHost_ = std::make_unique<RecoveryHost>(*this);
  recovery_ = std::make_unique<DictationRecoveryLane>(*recoveryHost_, weak_from_this(), std::move(recoverySettings_),
                                                      scheduler_, mainThread_);
  finishHost_ = std::make_unique<FinishHost>(*this);
  finish_ = std::make_unique<DictationFinishLanes>(*finishHost_, weak_from_this(), scheduler_,
                                                   mainThread_);
  makeCompletion();
  microphone_ = std::make_unique<DictationMicrophoneRoute>(*audioHardware_, microphoneUIDProvider_,
                                                         std::move(configuredAudioEngine_),
                                                         std::move(configuredPrewarmDriver_));
  observeNetworkQuality();
  updateAdmission_ = AppUpdateAdmission::sharedPointer();
  makeProviderPreparation();
  captureHost_ = std::make_unique<CaptureHost>(*this);
  capture_ = std::make_unique<DictationAudioCapture>(*captureHost_, clock_);
  auto onDevice = std::make_shared<OnDeviceSpeechStarter>(appleSpeechPreparationFactory_, onDeviceSpeech_);
  appleSpeechHost_ = std::make_unique<AppleSpeechHost>(*this);
  appleSpeech_ = std::make_shared<AppleSpeechProviderSession>(*appleSpeechHost_, weak_from_this(), onDevice);
  onDeviceHost_ = std::make_unique<OnDeviceHost>(*this);
  onDevice_ = std::make_unique<HybridOnDeviceLane>(*onDeviceHost_, weak_from_this(), clock_,
                                                   mainThread_, onDevice->bridgeAnalyzer(),
                                                   std::move(hybridAppleFallbackFinisher_));
  if (!onDeviceProvisional_) onDeviceProvisional_ = onDevice_->provisional();
  speechStreamHost_ = std::make_unique<SpeechStreamHost>(*this);
  speechStream_ = std::make_shared<SpeechStreamProviderSession>(*speechStreamHost_, weak_from_this(),
                                                                mainThread_,
                                                                clock_,
                                                                speechStreamPreparationFactory_);
  alternateHost_ = std::make_unique<AlternateHost>(*this);
  alternate_ = std::make_shared<AlternateSpeechProviderSession>(
      *alternateHost_, *alternateHost_, weak_from_this(), scheduler_, mainThread_,
      alternateSpeechConnectionFactory_, alternateSpeechAccessToken_);
  makeAlternateSpeechFlow();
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
    context.review = controller.dictationRecordingReview_.get();
    context.recovery = controller.supplementalRecovery_.get();
    context.speechStreamTranscript = controller.live_.transcript();
    context.recordingStartedAt = controller.recordingStartedAt_;
    context.publish = [&controller = controller](const std::string& text, const std::string& reason) {
      controller.publishFeedbackObservedPartial(text, LocalRecordingSource::systemRecognizer, reason);
    };
  }
  void republishServerTranscript(DevelopmentTranscriptionProvider provider, uint64_t sessionID,
                                 const std::string& eventType) override {
    // The provisional text was just dropped, so the server's transcript is
    // no longer held back by it.
    if (provider == DevelopmentTranscriptionProvider::alternateSpeech)
      controller.publishAlternateSpeechTranscriptIfReady(sessionID, eventType);
    else if (provider == DevelopmentTranscriptionProvider::speechStreamTranscribe)
      controller.publishSpeechStreamTranscriptIfReady(sessionID, eventType);
  }
  void stopSupplementalMonitoring() override {
    if (controller.supplementalRecovery_) controller.supplementalRecovery_->stopMonitoring();
  }
  void cancelFinishWatchdog() override { controller.finish_->cancelWatchdog(); }
  void complete(const std::string& transcript, const std::string& source) override {
    controller.completer_->complete(transcript, source);
  }
  int operatingSystemMajorVersion() const override { return controller.operatingSystemMajorVersion_; }

  DictationController& controller;
};

// What the capture borrows from the controller. Owned by the controller and
// used only while it lives.
struct DictationController::CaptureHost final : DictationAudioCapture::Host {
  explicit CaptureHost(DictationController& controller) : controller(controller) {}
  platform::AudioEngine& audioEngine() override { return *controller.microphone_->engine(); }
  MicrophoneInputPrewarmDriving& microphoneInputPrewarmDriver() override {
    return *controller.microphone_->prewarmDriver();
  }
  bool inputTapInstalled() const override { return controller.microphone_->inputTapInstalled(); }
  void setInputTapInstalled(bool installed) override { controller.microphone_->setInputTapInstalled(installed); }
  std::shared_ptr<DictationLatencyTrace> latencyTrace() override { return controller.latencyTrace(); }
  void consumeFirstTapMicrophonePreparation() override { controller.consumeFirstTapMicrophonePreparation(); }
  void clearPreparedMicrophoneInputForFirstTap() override { controller.microphone_->clearPreparedFirstTap(); }
  void captureStarted(double recordingStartedAt) override {
    controller.recordingStartedAt_ = recordingStartedAt;
    controller.setState(State::recording);
  }
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker() override {
    return controller.networkQualityTracker_;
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
  bool analyzerAvailable() const override { return controller.appleSpeechAvailabilityProvider_(); }
  std::optional<platform::AudioFormat> openMicrophone() override { return controller.runMicrophoneStep(); }
  // The level reporter, then the owner's capture preparation, then the tap
  // into the analyzer.
  void analyzerStarted(uint64_t sessionID, const platform::AudioFormat& format,
                       const std::shared_ptr<DictationAppleSpeechSession>& analyzer) override {
    std::weak_ptr<DictationController> weakSelf = controller.weak_from_this();
    auto reporter =
        std::make_shared<AlternateSpeechAudioLevelReporter>(controller.clock_, [weakSelf, sessionID](LocalAudioLevelSample sample) {
          if (auto self = weakSelf.lock()) self->publishFeedbackAudioLevel(sample.amplitudeLevel, sessionID);
        });
    controller.audioLevelReporter_ = reporter;
    const std::string detail = "provider=appleSpeechAnalyzer captureDuringCue=false";
    controller.recordStartupPhase("listening_cue_started", detail);
    controller.prepareAudioCaptureForCurrentSession(sessionID, [weakSelf, sessionID, format, analyzer, reporter,
                                                                detail](bool ok) {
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
    controller.publishFeedbackObservedPartial(text, std::nullopt, "application_callback");
  }
  void failed(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

DictationController::PreparationState DictationController::preparationState() const {
  return preparation_->preparationState();
}

// ---- State observer

void DictationController::setState(State state) {
  const State previous = state_;
  state_ = state;
  feedback_.trace()->append("recording_state", {{"state", stateName(state)}});
  Diagnostics::shared().record("[DictationState] previous=" + stateName(previous) + " next=" + stateName(state));
  recordStartupPhase("state_changed", "state=" + stateName(state));
  if (previous == State::recording && state != State::recording) endSpeechBubbleProcessing();
  if (onStateChange) onStateChange(state);
  // Read again: the owner's callback may have moved the state on.
  if (state_ == State::recording) {
    beginSpeechBubbleProcessingIfNeeded();
    if (dictationRecordingReview_) dictationRecordingReview_->recordingControlsDidBecomeReady();
  }
}

void DictationController::recordStartupPhase(const std::string& phase,
                                             const std::optional<std::string>& detail) {
  startup_.recordPhase(phase, detail);
}

void DictationController::recordStartupUIApplied(State state) {
  if (state != State::requestingPermission && state != State::recording) return;
  recordStartupPhase("ui_applied", "state=" + stateName(state));
}

std::string DictationController::destinationPresentation(const std::string& text, const std::string& phase) {
  return feedback_.present(text, phase, transcriptDestination_);
}

void DictationController::beginSpeechBubbleProcessingIfNeeded() {
  if (state_ != State::recording ||
      activeTranscriptionProvider_ != DevelopmentTranscriptionProvider::speechStreamTranscribe)
    return;
  if (supplementalRecovery_ && supplementalRecovery_->ownsPresentation()) return;
  speechBubbleProcessing_.begin(currentSessionID_, onSpeechBubbleProcessingEvent);
}

void DictationController::endSpeechBubbleProcessing() { speechBubbleProcessing_.end(onSpeechBubbleProcessingEvent); }

// ---- Feedback trace publishing

void DictationController::beginFeedbackRecordingTrace() { feedback_.beginRecordingTrace(); }

void DictationController::publishFeedbackAudioLevel(double level, uint64_t sessionID) {
  if (sessionID != currentSessionID_) return;
  feedback_.noteAudioLevel(level);
  if (onAudioLevel) onAudioLevel(level);
}

void DictationController::publishFeedbackObservedPartial(const std::string& text,
                                                         std::optional<LocalRecordingSource> source,
                                                         const std::string& reason) {
  const std::string presented = destinationPresentation(text, "partial");
  feedback_.publishPartial(presented, source, reason, onPartialTranscript);
}

void DictationController::publishFeedbackObservedFinal(const std::string& text) {
  const std::string presented = destinationPresentation(text, "final");
  feedback_.publishFinal(presented, onTranscript);
}

// ---- Microphone

void DictationController::prepareMicrophoneAtLaunch(PreparedLaunchMicrophoneFactory factory) {
  if (microphone_->launchWarmupStarted() || state_ != State::idle) return;
  if (microphoneAuthorizationProvider_() != platform::MicrophoneAuthorizationStatus::authorized) {
    Diagnostics::shared().record("[LaunchMicrophoneWarmup] phase=skipped reason=permission_not_authorized");
    return;
  }
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  microphone_->startLaunchWarmup(std::move(factory), [weakSelf](std::shared_ptr<const PreparedLaunchMicrophone> prepared) {
    auto self = weakSelf.lock();
    if (!self) return;
    const bool ready = prepared != nullptr;
    auto waiters = self->microphone_->settleLaunchWarmup(std::move(prepared));
    if (ready) self->adoptLaunchMicrophoneIfIdle();
    for (auto& waiter : waiters) waiter();
  });
}

void DictationController::adoptLaunchMicrophoneIfIdle() {
  microphone_->adoptPendingIfIdle(state_ == State::recording || state_ == State::finishing ||
                                  state_ == State::recovering || state_ == State::recoveryAvailable);
}

platform::AudioEngine& DictationController::selectedMicrophoneInput() { return microphone_->selectedInput(); }

bool DictationController::prepareMicrophoneInputForFirstTap() {
  if (state_ != State::idle) {
    Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=skipped reason=dictation_not_idle state=" + stateName(state_));
    return false;
  }
  if (microphoneAuthorizationProvider_() != platform::MicrophoneAuthorizationStatus::authorized) {
    Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=skipped reason=microphone_permission_not_authorized");
    return false;
  }
  // The providers prepared for this field stay for the coming start.
  preparation_->cancelPendingRelease();
  Diagnostics::shared().record("[MicrophonePrewarm] trigger=first_tap phase=deferred reason=preserve_gesture_responsiveness "
      "setupOwner=accepted_recording inputTapInstalled=false audioUpload=false");
  return false;
}

bool DictationController::releaseFirstTapMicrophonePreparation(const std::string& reason) {
  if (state_ != State::idle) return false;
  return microphone_->releaseFirstTapPreparation(reason);
}

void DictationController::scheduleFirstTapMicrophonePreparationRelease(const std::string&, int64_t) {
  // Nothing holds a first-tap preparation: the first tap always defers.
}

void DictationController::consumeFirstTapMicrophonePreparation() { microphone_->consumeFirstTapPreparation(); }

}  // namespace rz
