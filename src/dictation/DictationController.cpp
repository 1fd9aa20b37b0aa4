/*
 * Builds the dictation controller and connects it to the parts that do the work. make() constructs
 * the object and then runs initialize(), which fills the configuration's gaps and creates the
 * lanes, sessions and gates in dependency order. Most parts receive a small host struct that
 * refers back to the controller, so they read the session's ID, state and settings at the moment
 * of each call. Their results return by the same hosts into the controller's feedback, completion
 * and failure handling. Work that may answer after the controller has gone holds a weak reference
 * and the session ID it was started for.
 */
#include "dictation/DictationController.h"
#include "dictation/DictationControllerHosts.h"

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
  // Built on first use and shared by every controller without an owner's observer. With it
  // observer_ is never null, so the hosts call through the pointer without a check.
  static DictationControllerObserver neutral;
  return neutral;
}

}  // namespace

std::string DictationController::stateName(State state) {
  // There is no default case, so a compiler that checks switch coverage can point out a newly
  // added state that has no name here.
  switch (state) {
    case State::idle: return "idle";
    case State::requestingPermission: return "requestingPermission";
    case State::recording: return "recording";
    case State::finishing: return "finishing";
    case State::recovering: return "recovering";
    case State::recoveryAvailable: return "recoveryAvailable";
  }
  // Reached only by a value outside the cases above, and keeps every path returning a string.
  return "idle";
}


// Creation takes two steps because the parts need weak_from_this(), which yields an empty pointer
// until a shared_ptr owns the object. A controller made by the constructor alone has none of the
// parts that initialize() creates.
std::shared_ptr<DictationController> DictationController::make(platform::Scheduler& scheduler,
                                                               platform::TaskRunner& mainThread,
                                                               Configuration configuration) {
  std::shared_ptr<DictationController> controller(
      new DictationController(scheduler, mainThread, std::move(configuration)));
  // Has to follow the shared_ptr above. Run from the constructor, it would hand each lane a weak
  // reference that can never be locked.
  controller->initialize();
  return controller;
}

// What the feedback publisher reads of the session and tells the owner.
// Owned by the controller and used only while it lives.
struct DictationController::FeedbackHost final : DictationFeedbackPublisher::Host {
  explicit FeedbackHost(DictationController& controller) : controller(controller) {}
  uint64_t currentSessionID() const override { return controller.currentSessionID_; }
  TranscriptDestination destination() const override { return controller.transcriptDestination_; }
  // observer_ is looked up on each call, so an observer set in the middle of a session receives
  // the next level.
  void audioLevel(double level) override { controller.observer_->audioLevel(level); }
  void partialTranscript(const std::string& presented) override { controller.observer_->partialTranscript(presented); }
  // The text goes out together with the attempt it belongs to. When outcomeAttempt returns null
  // for the ended attempt, the observer is told nothing.
  void finalTranscript(const std::string& presented) override {
    // A final text follows the clean-up of the session it ends.
    if (const auto* attempt = outcomeAttempt(controller.endedAttempt_, "final"))
      controller.observer_->finalTranscript(presented, *attempt);
  }
  DictationController& controller;
};

// Stores the references, settles the configuration's values and leaves the parts to initialize().
// Members are initialised in the order of their declaration, not of this list, so configuration_
// must be declared before the two own... members that test it, and feedbackHost_ before feedback_,
// which dereferences it. The own... pointers stay null when the caller supplied the object.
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
  // For example, 0 and 300 stay as they are, while 150 or 500 becomes 300.
  if (configuration_.trailingCaptureMilliseconds != 0 && configuration_.trailingCaptureMilliseconds != 300)
    configuration_.trailingCaptureMilliseconds = 300;
  // The configuration holds a plain pointer while the own... member keeps the object alive. This
  // must be settled before fillDefaults runs, because the default permission functions copy the
  // pointer and dereference it later without a null check.
  if (!configuration_.microphoneAuthorization) configuration_.microphoneAuthorization = ownMicrophoneAuthorization_.get();
  if (!configuration_.audioHardware) configuration_.audioHardware = ownAudioHardware_.get();
  // Read after the retired provider has been replaced above, so the active provider does not start
  // out as the retired one.
  activeTranscriptionProvider_ = configuration_.transcriptionProvider;
}


// Either task may be null if it was never started. The cancellation check that CaptureHost hands
// out keeps its own copy of the startup task, so a cancel made here is still visible to a step
// that runs after the controller has gone.
DictationController::~DictationController() {
  // Tasks that outlive the controller stop at their next step.
  for (auto* task : {&startupTask_, &finishTask_})
    if (*task) (*task)->cancel();
  // The alternate lane ends its transport and stream as it goes.
}

// Requires initialize() to have run, since speechStream_ is created there. The result is a
// reference, so a caller that needs the session to survive a change of stream should copy the
// shared pointer.
const std::shared_ptr<SpeechStreamSessionControlling>& DictationController::speechStreamSession() const {
  return speechStream_->stream();
}

// Gathers functions and settings into a host that is then moved into the component. It runs after
// fillDefaults, so the copied factories are callable, and after microphone_ exists, since two of
// the functions below reach the microphone.
void DictationController::makeProviderPreparation() {
  // The component is owned here and used only while this controller lives.
  DictationProviderPreparation::Host host;
  // The state is read on each call, whereas the provider and mode below are copied once and do not
  // follow later changes.
  host.state = [this] { return state_; };
  host.provider = configuration_.transcriptionProvider;
  host.speechStreamMode = configuration_.speechStreamMode;
  host.appleSpeechAvailable = configuration_.appleSpeechAvailabilityProvider;
  // The factories are copied, not moved, because initialize() passes the same ones on to the
  // on-device starter and the speech stream session afterwards.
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

// The order of the steps matters: each host is created before the part that borrows it, and a part
// that takes another by reference comes after it. Several settings are moved out of configuration_
// on the way, so later code must reach them through the part that received them.
void DictationController::initialize() {
  // Comes first because the parts below take copies of these functions. A copy taken before this
  // call could be an empty std::function, which throws when called.
  configuration_.fillDefaults(mainThread_);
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
  // The audio engine and prewarm driver are moved into the route. From here on they are reached
  // through microphone_, as CaptureHost does.
  microphone_ = std::make_unique<DictationMicrophoneRoute>(*configuration_.audioHardware, configuration_.microphoneUIDProvider,
                                                         std::move(configuration_.audioEngine),
                                                         std::move(configuration_.microphoneInputPrewarmDriver),
                                                         mainThread_);
  observeNetworkQuality();
  updateAdmission_ = AppUpdateAdmission::sharedPointer();
  makeProviderPreparation();
  // One host object implements the interfaces of both the capture and the preparation gate, so the
  // two see the same session and report failures to the same place.
  captureHost_ = std::make_unique<CaptureHost>(*this);
  capture_ = std::make_unique<DictationAudioCapture>(*captureHost_, clock_);
  audioGate_ = std::make_unique<DictationAudioPreparationGate>(*captureHost_, weak_from_this());
  auto onDevice = std::make_shared<OnDeviceSpeechStarter>(configuration_.appleSpeechPreparationFactory, configuration_.onDeviceSpeech,
                                                          mainThread_, clock_);
  appleSpeechHost_ = std::make_unique<AppleSpeechHost>(*this);
  std::shared_ptr<DictationAppleSpeechStarting> appleStarter = onDevice;
  // A starter from the configuration takes the place of the on-device one for recordings on the
  // analyzer. The analyzer of the hybrid lane is chosen separately below.
  if (configuration_.appleSpeechStarter) appleStarter = configuration_.appleSpeechStarter;
  appleSpeech_ = std::make_shared<AppleSpeechProviderSession>(*appleSpeechHost_, weak_from_this(), appleStarter);
  onDeviceHost_ = std::make_unique<OnDeviceHost>(*this);
  // A configured analyzer takes precedence, otherwise the on-device starter supplies its bridge
  // analyzer.
  onDevice_ = std::make_unique<HybridOnDeviceLane>(*onDeviceHost_, weak_from_this(), clock_, mainThread_,
                                                   configuration_.hybridAppleAnalyzer
                                                       ? *configuration_.hybridAppleAnalyzer
                                                       : onDevice->bridgeAnalyzer(),
                                                   std::move(configuration_.hybridAppleFallbackFinisher));
  speechStreamHost_ = std::make_unique<SpeechStreamHost>(*this);
  // Works on live_, the same object from which the on-device host reads the server's transcript
  // and whether the server's authority is established.
  speechLive_ = std::make_unique<SpeechStreamLiveLane>(*speechStreamHost_, clock_, live_);
  speechStream_ = std::make_shared<SpeechStreamProviderSession>(*speechStreamHost_, weak_from_this(),
                                                                mainThread_,
                                                                scheduler_,
                                                                configuration_.speechStreamPreparationFactory,
                                                                configuration_.speechStreamSessionFactory);
  alternateHost_ = std::make_unique<AlternateHost>(*this);
  alternate_ = std::make_unique<DictationAlternateLane>(
      *alternateHost_, weak_from_this(), clock_, scheduler_, mainThread_,
      DictationAlternateLane::Settings{configuration_.alternateSpeechConnectionFactory, configuration_.alternateSpeechAccessToken,
                                       configuration_.networkQualityTracker});
  failureHost_ = std::make_unique<FailureHost>(*this);
  // Takes the review lane and the speech stream session by dereferencing them, and a copy of
  // updateAdmission_, so all three must have been set by this point.
  failures_ = std::make_unique<DictationStreamFailures>(*failureHost_, *review_, *speechStream_, updateAdmission_);
  // Applied last because the session belongs to the alternate lane created above. Without a
  // configured factory the session is left as it was built.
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
    // Recovering and recoveryAvailable count as not in progress, just like idle, although the
    // controller is not at rest in them.
    const auto state = controller.state_;
    return state == State::requestingPermission || state == State::recording || state == State::finishing;
  }
  bool finishing() const override { return controller.state_ == State::finishing; }
  bool serverAuthorityEstablished() const override { return controller.live_.authorityEstablished(); }
  // Lends plain pointers to objects the controller owns or shares, without extending their lives,
  // so the context must not be kept beyond the current session's use. The recovery pointer can be
  // null.
  void describeSession(HybridProvisionalText::Context& context) override {
    context.trace = controller.feedback_.trace().get();
    context.review = controller.review_->review().get();
    context.recovery = controller.supplementalRecovery_.get();
    context.speechStreamTranscript = controller.live_.transcript();
    context.recordingStartedAt = controller.recordingStartedAt_;
    // Captures the controller itself by reference, not this host, so the function must not be
    // called once the controller is gone. The text is marked as coming from the system recognizer.
    context.publish = [&controller = controller](const std::string& text, const std::string& reason) {
      controller.feedback_.publishObservedPartial(text, LocalRecordingSource::systemRecognizer, reason);
    };
  }
  // Chooses the publisher by the provider passed in, not by the active one. For a provider other
  // than these two, nothing is published.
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
    // Not every session has a supplemental recovery, and without one there is nothing to stop.
    if (controller.supplementalRecovery_) controller.supplementalRecovery_->stopMonitoring();
  }
  void cancelAlternateAppleFallback() override { controller.alternate_->repairLadder().state().cancelAppleFallbackTask(); }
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
  // Requesting permission is included because the state moves to recording only when
  // captureStarted reports back. If recording alone were accepted, a capture that is still
  // starting would be refused.
  bool acceptsCapture() const override {
    return controller.state_ == State::requestingPermission || controller.state_ == State::recording;
  }
  // Copies the task pointer at the time of the call. If a later startup replaces startupTask_,
  // this check still answers for the startup it was made for.
  std::function<bool()> startupCancellation() const override {
    return [task = controller.startupTask_] { return dictationTaskCancelled(task); };
  }
  void askOwner(std::function<void(bool)> answer) override {
    controller.observer_->prepareAudioCapture(std::move(answer));
  }
  // A failure reported without a flag counts as one that needs no app update. The two-argument
  // form below passes on the caller's own flag.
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
    // Set before the state changes, so that whatever runs in response to the change already finds
    // this recording's start time instead of the previous one's.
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
    controller.startup_.recordPhase(phase, detail);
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
    // The ID is compared before the state. If session 7 asks while session 8 is recording, the
    // answer is gone, and not the capturing stage that belongs to session 8.
    if (sessionID != controller.currentSessionID_) return Stage::gone;
    switch (controller.state_) {
      case State::requestingPermission: return Stage::starting;
      // Finishing still counts as capturing, so the analyzer's session is not treated as over
      // while its last text is being settled. Idle, recovering and recoveryAvailable give other.
      case State::recording:
      case State::finishing: return Stage::capturing;
      default: return Stage::other;
    }
  }
  bool runsOnAnalyzer() const override {
    return controller.activeTranscriptionProvider_ == DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
  }
  // Asks the provider anew each time. When the configuration left it unset, the default from
  // fillDefaults answers false.
  bool analyzerAvailable() const override { return controller.configuration_.appleSpeechAvailabilityProvider(); }
  std::optional<platform::AudioFormat> openMicrophone() override { return controller.runMicrophoneStep(); }
  // The level reporter, then the owner's capture preparation, then the tap
  // into the analyzer.
  void analyzerStarted(uint64_t sessionID, const platform::AudioFormat& format,
                       const std::shared_ptr<DictationAppleSpeechSession>& analyzer) override {
    // The level samples and the gate's answer can arrive after the controller is gone, so both
    // callbacks lock this weak reference before they touch it.
    std::weak_ptr<DictationController> weakSelf = controller.weak_from_this();
    auto reporter =
        std::make_shared<AlternateSpeechAudioLevelReporter>(controller.clock_, [weakSelf, sessionID](LocalAudioLevelSample sample) {
          // Each sample carries the session ID the reporter was created for, not the current one,
          // so a late sample is not passed off as belonging to a newer session.
          if (auto self = weakSelf.lock()) self->feedback_.publishAudioLevel(sample.amplitudeLevel, sessionID);
        }, controller.mainThread_);
    // The alternate lane holds the reporter although this recording runs on the analyzer. The
    // gate's callback below keeps a reference of its own until capture starts.
    controller.alternate_->holdLevelReporter(reporter);
    const std::string detail = "provider=appleSpeechAnalyzer captureDuringCue=false";
    controller.startup_.recordPhase("listening_cue_started", detail);
    // The format and the analyzer pointer are captured by value because the arguments they come
    // from may be gone when the gate answers. On a refusal the callback just returns, so neither
    // the finished cue nor a ready phase is recorded and no capture starts.
    controller.audioGate_->prepare(sessionID, [weakSelf, sessionID, format, analyzer, reporter, detail](bool ok) {
      auto self = weakSelf.lock();
      if (!ok || !self) return;
      self->startup_.recordPhase("listening_cue_finished", detail);
      // A false result ends the sequence here, which keeps apple_speech_ready out of the startup
      // record unless the capture has started.
      if (!self->capture_->startAppleSpeechAudioCapture(format, analyzer, reporter, sessionID, "after")) return;
      // Converted to a whole number for the log text: 16000.0 is written as 16000, where
      // std::to_string on the double would give 16000.000000.
      const auto analyzerRate = static_cast<int64_t>(std::trunc(analyzer->analyzerSampleRate()));
      self->startup_.recordPhase("apple_speech_ready", "locale=" + analyzer->localeIdentifier() +
                                                         " analyzerRate=" + std::to_string(analyzerRate));
    });
  }
  // The session ID is ignored, and the text is published without a local source, unlike the
  // on-device lane's text, which names the system recognizer.
  void partialTranscript(uint64_t, const std::string& text) override {
    controller.feedback_.publishObservedPartial(text, std::nullopt, "application_callback");
  }
  void failed(const std::string& message) override { controller.fail(message, false); }

  DictationController& controller;
};

// Valid only after initialize(), which creates the component that holds this state.
DictationController::PreparationState DictationController::preparationState() const {
  return preparation_->preparationState();
}

// ---- State observer

void DictationController::setObserver(DictationControllerObserver* observer) {
  // Passing null restores the neutral observer and so keeps observer_ usable. The pointer is not
  // owned, so an owner must clear or replace it before its observer is destroyed.
  observer_ = observer ? observer : &neutralObserver();
}

}  // namespace rz
