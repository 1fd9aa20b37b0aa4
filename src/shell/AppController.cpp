// Construction of the application coordinator: every long-lived object is
// built here, in a fixed order, and nothing is started.

#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"

#include <stdexcept>

#include "accessibility/FocusCommitment.h"

#include "accessibility/HybridDetector.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "dictation/ListeningCuePreparation.h"
#include "dictation/SystemOutputDucker.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "coordination/GestureFocusCommitment.h"
#include "gestures/RawTrackpadMonitor.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/Submission.h"
#include "platform/background_runner.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/memory_release.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/settings_store.h"
#include "platform/timer_thread_runner.h"
#include "providers/AlternateSpeechBatchTranscriber.h"
#include "reporting/DictationFeedback.h"
#include "services/GoogleSignInCoordinator.h"
#include "services/BetaServiceClient.h"
#include "services/AppUpdateAdmission.h"
#include "services/BetaAccountSessionStore.h"
#include "services/ProductUsageAnalytics.h"
#include "services/AccountSessionRenewal.h"
#include "coordination/BubbleHotkeys.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "shell/StandaloneMenuBarItem.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "ui/controls/ControlBubbleLayout.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"
#include "dictation/DictationNetworkQualityTracker.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "ui/controls/NetworkPathObserver.h"
#include "ui/controls/NetworkQualityMessageController.h"

namespace rz {

namespace {

// Reaches the product and onboarding controllers through the shared automatic-turns configuration
// in dictationSettings. Spoken feedback runs in manual mode and passes no turn end, so a change
// here does not touch it.
constexpr int kAutomaticTurnEndMilliseconds = 640;
// A dictation's work goes on after its end: the paste, the stores, the
// prewarmed connection held five seconds, and the event history's next
// upload (its tick comes every five seconds) of the records all that wrote,
// with its compressor's buffers. Memory given back before that tail is over
// is taken again by it; a user dictating again within it keeps the pages.
constexpr std::chrono::seconds kQuietAfterDictation{11};

// The returned factory keeps references to the desktop and the clock, so both must outlive every
// copy of it. The chosen microphone and its authorization are looked up at each call, so a choice
// changed after construction is used by the next preparation.
PreparedLaunchMicrophoneFactory defaultLaunchMicrophoneFactory(platform::SimulatedDesktop& desktop,
                                                                const platform::Clock& clock) {
  return [&desktop, &clock] {
    auto uid = TaskTestRuntime::defaults().string("RirerezuduMicrophoneInputUID").value_or("");
    return PreparedLaunchMicrophone::prepare(uid, desktop.microphoneAuthorization(), desktop.audioHardware(),
                                            clock);
  };
}

}  // namespace

// Fills a fresh configuration in two steps: what the roles share, then what the role's own case
// adds or leaves at its default. The product's networkPathObserver stays unset here, because
// make() starts the system observer and puts it in afterwards. Call this after the desktop has
// been written back into the arguments and before the arguments are moved into the coordinator.
DictationControllerConfiguration AppController::dictationSettings(
    DictationRole role, const Arguments& arguments,
    const DevelopmentStreamingBubbleLabConfiguration& start) {
  DictationController::Configuration c;
  c.terminalCommandTextPolicy = TerminalSubmissionPolicy::preservesCommandText;
  // Shared by every role.
  c.credentialProvider = std::make_shared<BetaServiceConnectionCredentialProvider>();
  c.batchTranscriber = std::make_shared<AlternateSpeechBatchTranscriber>(
      std::make_shared<URLSessionAlternateSpeechBatchTransport>());
  c.speechStreamMode = SpeechStreamMode::endpointing;
  const auto trailing = start.trailingCaptureMilliseconds;
  // Only 0 and 300 get through; anything else becomes 300. A start configuration with 0 keeps 0,
  // while one with 150 gets 300.
  c.trailingCaptureMilliseconds = (trailing == 0 || trailing == 300) ? trailing : 300;
  c.preparationReleaseGraceMilliseconds = 2500;
  c.diagnosticAudioArchive = arguments.diagnosticAudioArchive;
  // The configuration stores plain pointers into the desktop, which must therefore outlive the
  // controllers built from it. Without a desktop these fields keep their defaults; make() does not
  // get here that way, as it first puts a desktop of its own into the arguments.
  if (arguments.desktop) {
    c.microphoneAuthorization = &arguments.desktop->microphoneAuthorization();
    c.audioHardware = &arguments.desktop->audioHardware();
    c.appleSpeechAvailabilityProvider = appleSpeechAvailability(arguments.desktop->onDeviceSpeech());
    // The scheduler and the main thread's runner are dereferenced without a test; make() has
    // already thrown if either is null.
    c.appleSpeechPreparationFactory = appleSpeechPreparation(
        {arguments.desktop->onDeviceSpeech(), *arguments.mainThread, arguments.scheduler->clock()});
    c.onDeviceSpeech = &arguments.desktop->onDeviceSpeech();
  }

  // Either condition alone moves the product and the onboarding test to the speech stream. With
  // serverOwnedDictation false but a reviewer supplied, both use speechStreamTranscribe while
  // their serverOwnedDictation flag stays false; with neither, both use alternateSpeech.
  const bool serverProvider = arguments.serverOwnedDictation || arguments.dictationReviewer != nullptr;
  const auto sharedProvider = serverProvider ? DevelopmentTranscriptionProvider::speechStreamTranscribe
                                             : DevelopmentTranscriptionProvider::alternateSpeech;
  const AlternateSpeechStreamingConfiguration automaticTurns{
      AlternateSpeechStreamingConfiguration::Mode::automaticTurns, kAutomaticTurnEndMilliseconds};

  switch (role) {
    case DictationRole::product:
      c.transcriptionProvider = sharedProvider;
      c.streamingConfiguration = automaticTurns;
      c.networkQualityTracker = std::make_shared<DictationNetworkQualityTracker>(*arguments.scheduler, *arguments.mainThread,
                                                                                 2000, 2000, 450);
      c.serverOwnedDictation = arguments.serverOwnedDictation;
      c.dictationReviewer = arguments.dictationReviewer;
      c.primarySpeechCredentialProvider = arguments.primarySpeechCredentialProvider;
      c.speechStreamPreparationFactory = arguments.speechStreamPreparationFactory;
      // The three recovery settings that start here go to the product alone. The other roles leave
      // them at the configuration's defaults, so a recovery setting added here does not reach the
      // voice test or spoken feedback by itself.
      c.supplementalRecoveryFactory = arguments.supplementalRecoveryFactory;
      c.durableRecoveryEnabled = arguments.durableRecoveryEnabled;
      c.interruptedBatchTranscribe = arguments.interruptedBatchTranscribe;
      break;
    // Spoken feedback does not follow the provider chosen above. It uses the Apple analyzer with
    // manual turns, and serverOwnedDictation is false even when the arguments ask for it; the
    // reviewer is still handed on.
    case DictationRole::spokenFeedback:
      c.transcriptionProvider = DevelopmentTranscriptionProvider::appleSpeechAnalyzer;
      c.streamingConfiguration = {AlternateSpeechStreamingConfiguration::Mode::manual, std::nullopt};
      c.networkPathObserver = std::make_shared<PassiveNetworkPathObserver>();
      c.serverOwnedDictation = false;
      c.dictationReviewer = arguments.dictationReviewer;
      break;
    // The voice test takes the product's provider, turn ending, credentials and stream
    // preparation, so it tries the same speech path. It differs in having a passive path observer
    // of its own and no network quality tracker.
    case DictationRole::onboardingVoiceTest:
      c.transcriptionProvider = sharedProvider;
      c.streamingConfiguration = automaticTurns;
      c.networkPathObserver = std::make_shared<PassiveNetworkPathObserver>();
      c.serverOwnedDictation = arguments.serverOwnedDictation;
      c.dictationReviewer = arguments.dictationReviewer;
      c.primarySpeechCredentialProvider = arguments.primarySpeechCredentialProvider;
      c.speechStreamPreparationFactory = arguments.speechStreamPreparationFactory;
      break;
  }
  return c;
}

// The objects of construction, built in their order before the coordinator
// takes them.
struct AppController::Built {
  std::shared_ptr<DictationFeedbackPanel> feedbackMenu, spokenFeedbackWindow, feedbackFailureWindow;
  std::shared_ptr<GoogleSignInCoordinator> googleSignIn;
  std::shared_ptr<SystemOutputDucker> outputDucker;
  std::shared_ptr<NetworkQualityMessageController> networkQualityMessage;
  std::unique_ptr<MainActorWatchdog> mainActorWatchdog;
  std::unique_ptr<CPUWatchdog> cpuWatchdog;
  std::shared_ptr<OpaqueIBeamPasteboardLease> pasteboardLease;
  std::shared_ptr<ListeningCuePreparation> listeningCuePreparation;
  platform::MicrophoneAuthorizationStatus microphoneStatus{};
  std::unique_ptr<CursorEngineOwnershipLock> engineLock;
  DevelopmentStreamingBubbleLabConfiguration startConfiguration;
  std::shared_ptr<DevelopmentStreamingBubbleController> transcriptBubble;
  std::shared_ptr<BubbleController> bubble;
  std::shared_ptr<CursorMessageCapsuleController> capsule;
  std::shared_ptr<CursorMessageApplicationPresentationStore> presentationStore;
  Diagnostics* diagnostics = nullptr;
  PreparedLaunchMicrophoneFactory launchMicrophoneFactory;
  std::shared_ptr<DictationController> product, feedback, onboarding;
  AppRuntimeMode runtimeMode = AppRuntimeMode::standaloneLegacy;
  // Set only when the caller brought no desktop; the plain pointer below then points at it. Moving
  // the shared pointer into the coordinator leaves the object where it is, so that pointer and the
  // references taken through it stay valid.
  std::shared_ptr<platform::SimulatedDesktop> ownDesktop;
  platform::SimulatedDesktop* desktop = nullptr;
  platform::Scheduler* scheduler = nullptr;
  platform::TaskRunner* mainThread = nullptr;
  std::function<void(std::function<void()>)> detectorWorker;
  std::shared_ptr<SystemNetworkPathObserver> systemNetworkPathObserver;
};

// Collects the parts in Built in dependency order, hands them to the private constructor, then
// does the wiring that needs a finished object. The arguments may supply the transcript bubble,
// the message capsule, the presentation store, the diagnostics, the microphone factory or the
// product controller; a supplied one is used as it is and its default is not built.
std::shared_ptr<AppController> AppController::make(Arguments arguments) {
  RZ_ASSERT_MAIN_THREAD();
  // Tested before anything else, because the lines below turn these pointers into references.
  if (!arguments.scheduler || !arguments.mainThread) {
    throw std::invalid_argument("the coordinator needs a scheduler and the main thread's runner");
  }
  Built b;
  b.scheduler = arguments.scheduler;
  b.mainThread = arguments.mainThread;
  platform::Scheduler& scheduler = *arguments.scheduler;
  const platform::Clock& clock = scheduler.clock();
  b.desktop = arguments.desktop;
  b.detectorWorker = arguments.runDetectorWorker;
  if (!b.desktop) {
    b.ownDesktop = std::make_shared<platform::SimulatedDesktop>();
    b.desktop = b.ownDesktop.get();
    // Written back because dictationSettings reads arguments.desktop and not b.desktop. Without
    // this line a coordinator with its own desktop would get controllers that have no microphone
    // authorization, audio hardware or on-device speech set.
    arguments.desktop = b.desktop;
  }
  b.feedbackMenu = std::make_shared<DictationFeedbackPanel>();
  b.spokenFeedbackWindow = std::make_shared<DictationFeedbackPanel>();
  b.feedbackFailureWindow = std::make_shared<DictationFeedbackPanel>();
  // The page opener holds a reference to the desktop's workspace, so it must not be called once
  // the desktop is gone. The object built here ends up in ProductAccountSession, which passes the
  // account sign-ins on to it.
  b.googleSignIn = std::make_shared<GoogleSignInCoordinator>(
      [&workspace = b.desktop->workspace()](const std::string& url) { return workspace.openURL(url); },
      BetaServiceClient::shared().shared_from_this(), scheduler);
  // Moved into OutputVolumeRecovery by the constructor; the dictation reactions get at the ducker
  // again through outputVolume_->ducker(), so outputVolume_ has to be ready before reactions_.
  b.outputDucker = std::make_shared<SystemOutputDucker>(
      std::make_shared<CoreAudioOutputVolumeController>(b.desktop->outputVolume()),
      UserDefaultsOutputDuckingStore::makeDefault(),
      platform::process::pid(), std::make_shared<DarwinProcessIdentityChecker>());
  b.networkQualityMessage = std::make_shared<NetworkQualityMessageController>(
      NetworkQualityMessageEnvironment{&b.desktop->panels(), &b.desktop->display(), &b.desktop->screens(),
                                       &b.desktop->announcements()}, 1200,
      5000, 250, scheduler, *b.mainThread);
  // Uses the main loop's own timers when the caller gives them and the general scheduler
  // otherwise, the same choice as mainThreadTimers further down.
  b.mainActorWatchdog = std::make_unique<MainActorWatchdog>(
      std::chrono::milliseconds(100), arguments.mainLoopTimers ? *arguments.mainLoopTimers : scheduler, *b.mainThread);
  // A sample is one resource-usage read every 5 s: the timer thread its
  // sleep wakes takes it there and then, rather than waking a pool thread too.
  b.cpuWatchdog = std::make_unique<CPUWatchdog>(
      CPUWatchdog::loggingHandler(*b.mainThread), scheduler,
      std::shared_ptr<platform::TaskRunner>(std::shared_ptr<platform::TaskRunner>(), &platform::timerThreadRunner()));
  b.pasteboardLease = std::make_shared<OpaqueIBeamPasteboardLease>();
  b.listeningCuePreparation =
      std::make_shared<ListeningCuePreparation>(ListeningCuePreparation::bundledLoader(b.desktop->sounds()),
                                                clock, *b.mainThread);
  // A snapshot that only seeds Permissions. The onboarding host asks the desktop again at each
  // call, so this value is not the one to read later.
  b.microphoneStatus = b.desktop->microphoneAuthorization().status();
  b.engineLock = std::make_unique<CursorEngineOwnershipLock>(CursorEngineOwnershipLock::defaultPath());

  // What recordSelection returns, not what was passed in, is the configuration used from here on
  // by the bubble, the capsule, the dictation settings and the transcript presentation, so it has
  // to be settled before they are built. One given in the arguments takes the place of the default
  // start configuration.
  b.startConfiguration = DevelopmentStreamingBubbleLabStore::recordSelection(
      arguments.startConfiguration.value_or(DevelopmentStreamingBubbleLabConfiguration::startConfiguration()),
      "disabled");
  b.transcriptBubble = arguments.transcriptBubble;
  // A supplied bubble keeps the setup it came with; the outline argument and the timing below
  // reach only a bubble built here.
  if (!b.transcriptBubble) {
    DevelopmentSpeechIndicatorTiming timing{188, 88, 68, 34, 68, 100};
    b.transcriptBubble = std::make_shared<DevelopmentStreamingBubbleController>(
        DevelopmentStreamingBubbleEnvironment::of(*b.desktop, scheduler, *b.mainThread), b.startConfiguration,
        1000, timing, true, arguments.speechBubbleOutline);
  }
  b.bubble = std::make_shared<BubbleController>(
      ControlBubbleEnvironment{&b.desktop->panels(), &b.desktop->display(), &b.desktop->screens(),
                               &b.desktop->announcements()}, true,
      arguments.completionTimeout, scheduler, *b.mainThread);
  b.capsule = arguments.cursorMessageCapsule;
  if (!b.capsule) {
    b.capsule = std::make_shared<CursorMessageCapsuleController>(
        CursorMessageCapsuleEnvironment{&b.desktop->panels(), &b.desktop->display(), &b.desktop->screens()},
        b.startConfiguration.glassStrengthPercent,
        CursorMessageBrandIconPolicy::loadImage(platform::Bundle::main()), scheduler, *b.mainThread);
  }
  b.presentationStore = arguments.cursorMessageApplicationPresentationStore
                            ? arguments.cursorMessageApplicationPresentationStore
                            : CursorMessageApplicationPresentationStore::makeStandard(TaskTestRuntime::defaults(),
                                                                                clock);
  b.diagnostics = arguments.feedbackDiagnostics ? arguments.feedbackDiagnostics : &Diagnostics::shared();
  // The default factory captures the desktop by reference, so this has to come after the desktop
  // is chosen above.
  b.launchMicrophoneFactory = arguments.launchMicrophonePreparationFactory
                                  ? arguments.launchMicrophonePreparationFactory
                                  : defaultLaunchMicrophoneFactory(*b.desktop, clock);
  b.product = arguments.dictationController;
  // A supplied product controller skips dictationSettings, and the coordinator's
  // systemNetworkPathObserver_ then stays empty. The feedback and onboarding controllers further
  // down are built new in either case.
  if (!b.product) {
    // The product controller watches the system's network path; it is
    // started once for the process.
    b.systemNetworkPathObserver =
        std::make_shared<SystemNetworkPathObserver>(b.desktop->network(), *b.mainThread);
    // The observer runs before the controller that is given it exists. The coordinator takes a
    // share of it too, so it does not depend on the controller alone.
    b.systemNetworkPathObserver->start();
    auto settings = dictationSettings(DictationRole::product, arguments, b.startConfiguration);
    settings.networkPathObserver = b.systemNetworkPathObserver;
    b.product = DictationController::make(scheduler, *b.mainThread, std::move(settings));
  }
  b.runtimeMode = arguments.runtimeMode.value_or(AppRuntimeModeDetection::detectForProcess());
  b.feedback = DictationController::make(
      scheduler, *b.mainThread, dictationSettings(DictationRole::spokenFeedback, arguments, b.startConfiguration));
  b.onboarding = DictationController::make(
      scheduler, *b.mainThread,
      dictationSettings(DictationRole::onboardingVoiceTest, arguments, b.startConfiguration));

  // Turned into a reference before the next line moves the arguments away; reading
  // arguments.mainLoopTimers after that would read a moved-from object.
  platform::Scheduler& mainThreadTimers = arguments.mainLoopTimers ? *arguments.mainLoopTimers : scheduler;
  // The wiring below waits until a shared pointer owns the coordinator. Inside the constructor
  // weak_from_this gives an empty pointer, so closures made there would never find the coordinator
  // again. The constructor is private, which is why this is a plain new and not make_shared.
  std::shared_ptr<AppController> controller(new AppController(std::move(arguments), std::move(b)));
  controller->wireTranscriptBubble();
  controller->buildDestinationComponents(mainThreadTimers);
  controller->wireShellActions();
  return controller;
}

// The coordinator as the onboarding flow reaches it. The flow is this
// coordinator's own and calls only while it lives; what it reaches is built
// before its first call (the link and the cursor runtime at the launch).
class AppController::OnboardingFlowHost final : public OnboardingHost {
 public:
  explicit OnboardingFlowHost(AppController& app) : app_(app) {}
  // parentLink_ is used unchecked here and in the other hosts, and it stands near the end of the
  // constructor's initialisers. A part built earlier must therefore not call back into its host
  // while it is being built.
  ElectronHelperBridgeController* bridge() override { return app_.parentLink_->bridge().get(); }
  bool signedIn() override { return BetaAccountSessionStore::shared().cachedToken().has_value(); }
  platform::MicrophoneAuthorizationStatus microphoneStatus() override {
    return app_.desktop_.microphoneAuthorization().status();
  }
  DictationController::State productDictationState() override { return app_.dictation_->state(); }
  void noteActivity() override { app_.backgroundServices_->noteActivity(); }
  void reevaluateUpdateAdmission() override { app_.updateHandOff_->reevaluate(); }
  void clearUserNotice() override { app_.userNoticeController_->clear(); }
  void setCursorPresentation(bool active, const std::string& reason) override {
    // targetPreparation_ is not among the constructor's initialisers, so it can still be empty
    // here; the request is then dropped, not kept for later.
    if (app_.targetPreparation_) app_.targetPreparation_->setOnboardingCursorPresentation(active, reason);
  }
  bool cursorRuntimeRunning() override {
    // The presence of a detector is what counts as running. Without a target preparation the
    // answer is false, not an error.
    return app_.targetPreparation_ && app_.targetPreparation_->detector() != nullptr;
  }
  void startCursorRuntime(const std::string& reason) override { app_.startCursorRuntime(reason); }
  void captureOnboardingCompleted() override {
    ProductUsageAnalyticsReporter::shared().capture(ProductUsageEvent::onboardingCompleted);
  }

 private:
  AppController& app_;
};

// The coordinator as the account sign-in reaches it; the sign-in is this
// coordinator's own and calls only while it lives.
class AppController::AccountHost final : public AccountSignInHost {
 public:
  explicit AccountHost(AppController& app) : app_(app) {}
  void cancelPreparation(const std::string& reason) override {
    // Reaches the product controller only; the preparations of the feedback and onboarding
    // controllers are left alone.
    app_.dictation_->providerPreparation().cancelPreparation(reason);
  }
  void refreshWebInterfaceState(const std::string& reason) override { app_.parentLink_->refresh(reason); }
  void prefetchAccessToken(const std::string& reason) override {
    FloatingInterfaceRules::prefetchBetaAccessToken(reason);
  }
  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void presentError(const std::string& title, const std::string& message) override {
    app_.userNoticeController_->presentError(title, message);
  }

 private:
  AppController& app_;
};

// The coordinator as the microphone chooser reaches it.
class AppController::MicrophonesHost final : public MicrophoneCatalogueHost {
 public:
  explicit MicrophonesHost(AppController& app) : app_(app) {}
  void refreshWebInterfaceState(const std::string& reason) override { app_.parentLink_->refresh(reason); }

 private:
  AppController& app_;
};

// The coordinator as the background services reach it: a change of the
// persistent connection or the account is busy-work news for the update
// admission and state news for the parent link. The services are this
// coordinator's own and call only while they live.
class AppController::ServicesHost final : public BackgroundServicesHost {
 public:
  explicit ServicesHost(AppController& app) : app_(app) {}
  // A changed connection takes the same path as a changed account, with a fixed reason, so both
  // get the same two reactions.
  void connectionChanged() override { accountStateChanged("rirerezuduConnectionChanged"); }
  void accountStateChanged(const std::string& reason) override {
    // The update admission is judged again first, so the refresh that follows goes out after that
    // decision. The bridge may be empty, and then the change is not pushed to anyone from here.
    app_.updateHandOff_->reevaluate();
    if (const auto& bridge = app_.parentLink_->bridge()) bridge->refreshAll(reason);
  }
  void prefetchAccessToken(const std::string& reason) override {
    FloatingInterfaceRules::prefetchBetaAccessToken(reason);
  }
  bool busy() override { return app_.workUnderWay_->accountRenewalIsBusy(); }
  double inputIdleSeconds() override { return app_.desktop_.events().secondsSinceLastInput(); }

 private:
  AppController& app_;
};

// The coordinator as the permission actions reach it.
class AppController::PermissionsFlowHost final : public PermissionsHost {
 public:
  explicit PermissionsFlowHost(AppController& app) : app_(app) {}
  void presentError(const std::string& title, const std::string& message) override {
    app_.userNoticeController_->presentError(title, message);
  }
  void refreshWebInterfaceState(const std::string& reason) override { app_.parentLink_->refresh(reason); }
  bool cursorRuntimeDeferred() override { return app_.onboarding_->cursorRuntimeDeferred(); }
  // Detection runs from here on, but the onboarding keeps the cursor
  // presentation hidden until it releases it.
  void startDeferredCursorRuntime() override {
    // The preparation comes first because startCursorRuntime begins detection; the other way
    // round, detection would start before it was told to stay hidden. targetPreparation_ is not
    // tested here, so the permissions may call this only once it is built.
    app_.targetPreparation_->prepareForOnboardingDetection();
    app_.startCursorRuntime("onboarding_accessibility_operational");
  }
  void exitAfterTermination(int status) override { app_.terminateWithStatus(status); }
  void terminate() override { platform::Application::shared().terminate(); }

 private:
  AppController& app_;
};

// The coordinator as the last-dictation recovery reaches it.
class AppController::LastDictationHost final : public LastDictationRecoveryHost {
 public:
  explicit LastDictationHost(AppController& app) : app_(app) {}
  DictationFieldIdentity identityOf(const AXElement& element) override {
    const AXFacilities facilities{app_.desktop_.accessibility(), app_.desktop_.workspace(), app_.desktop_.screens(),
                                  app_.desktop_.windows(), app_.scheduler_.clock(), app_.mainThread_};
    return AccessibilitySupport::dictationFieldIdentity(facilities, element);
  }
  void setActionAvailable(bool available) override { app_.bubble_->setLastDictationActionAvailable(available); }
  bool feedbackSubmissionInFlight() override { return app_.feedbackReporting_->submissionInFlight(); }
  bool recordingIntoDestination() override {
    // Both parts must hold: a recording with no destination answers false, and so does a
    // destination kept while the dictation is in any other state.
    return app_.dictation_->state() == DictationController::State::recording && app_.targets_->destination();
  }
  // Looks in two places. The system-wide focused element is tried first and returned if it
  // resolves to an editable target. If there is none, or it is not editable, the frontmost
  // application is asked for its own focused field. Nothing is returned when no application is in
  // front or that search fails too, so callers must handle an empty result.
  std::optional<AXElement> focusedEditableTarget() override {
    // The this-> is needed: the new local has the method's name and already hides it inside its
    // own initialiser.
    const auto facilities = this->facilities();
    if (const auto focused = app_.desktop_.accessibility().focusedElement().element) {
      if (auto target = AccessibilitySupport::editableTarget(facilities, *focused, std::nullopt, false, false, 24)) {
        return target->element;
      }
    }
    const auto front = app_.desktop_.workspace().frontmostApplication();
    if (!front) return std::nullopt;
    if (auto target = FocusCommitment::activeApplicationFocusedEditableTarget(facilities, front->processIdentifier())) {
      return target->element;
    }
    return std::nullopt;
  }
  void adoptFocusedDestination(const AXElement& element) override {
    auto& accessibility = app_.desktop_.accessibility();
    // Starts from a copy of the present destination, or from an empty one, and replaces what
    // belongs to the element. Fields not assigned below carry over from the old destination, so a
    // new field tied to the element must be set or cleared here as well.
    auto destination = app_.targets_->destination().value_or(EditableDestination{});
    destination.target = element;
    // Cleared before the new frame is read: if the element gives none, the destination is left
    // without a frame instead of with the old element's. The activation selection below is cleared
    // for the same reason.
    destination.frame.reset();
    if (const auto quartz = AccessibilitySupport::frame(accessibility, element)) {
      // Quartz measures from the top of the main screen and AppKit from the bottom, so the frame
      // is converted before it is stored.
      destination.frame = AccessibilitySupport::appKitFrame(app_.desktop_.screens(), *quartz);
    }
    destination.capturedProcessIdentifier = AccessibilitySupport::processIdentifier(accessibility, element);
    const auto window = AccessibilitySupport::owningWindowIdentity(accessibility, element);
    // An unknown window stays empty; it is not turned into 0, which would look like a real
    // identity.
    destination.windowIdentity = window ? std::optional<uint32_t>(static_cast<uint32_t>(*window)) : std::nullopt;
    destination.activationSelection.reset();
    if (const auto range = AccessibilitySupport::insertionDiagnosticSnapshot(facilities(), element).selectedRange) {
      destination.activationSelection = std::make_pair(range->first, range->second);
    }
    destination.detection.element = element;
    // Appended, not replaced, so the earlier evidence stays readable. Adopting twice from the same
    // stored destination adds the phrase twice.
    destination.detection.evidence += "; last dictation recovery focus revalidated";
    // Everything above worked on a copy; the tracking sees none of it until this call.
    app_.targets_->setDestination(destination);
  }
  void beginAttempt(const DictationAttempt& attempt, const AXElement& element) override {
    // Cleared before the new workflow begins, so a submission still waiting from an earlier
    // dictation is not left to meet the recovered text.
    app_.insertion_->clearPendingSubmission();
    std::optional<std::string> bundle;
    // Finding the application takes two lookups, and either can fail. The workflow then begins
    // without a bundle identifier; the attempt is not given up for that.
    if (const auto pid = AccessibilitySupport::processIdentifier(app_.desktop_.accessibility(), element)) {
      if (const auto application = app_.desktop_.workspace().application(*pid)) bundle = application->bundleIdentifier();
    }
    Diagnostics::shared().beginWorkflow(attempt.id(), bundle);
  }
  // Makes the same call as dropLiveRecording in ControlHost, but the attempt that discard returns
  // is not needed here.
  void discardRecording() override { app_.dictation_->discard("controller_cleanup"); }
  void restoreOutputVolume(const std::string& reason) override { app_.outputVolume_->restoreAndRecord(reason); }
  void insertRecoveredTranscript(const std::string& transcript, const DictationAttempt& attempt) override {
    // Recovered text enters through the same insertTranscript as text from the session history;
    // only the source tells the two apart, so it must stay right.
    app_.ending_->insertTranscript(transcript, TranscriptInsertionSource::lastDictationRecovery, attempt);
  }

 private:
  AXFacilities facilities() const {
    return {app_.desktop_.accessibility(), app_.desktop_.workspace(), app_.desktop_.screens(),
            app_.desktop_.windows(), app_.scheduler_.clock(), app_.mainThread_};
  }
  AppController& app_;
};

// The coordinator as the control bubble's controls reach it. Built before
// the controls; what it reaches is reached only once a control is pressed.
// The coordinator as the target tracking reaches it; it outlives the
// tracking. A new destination or opaque target shows its send control on the
// bubble.
class AppController::TargetsHost final : public TargetTrackingHost {
 public:
  explicit TargetsHost(AppController& app) : app_(app) {}
  DestinationPresentation classifyDestination(const AXElement& element) override {
    const auto field = AccessibilitySupport::destinationFieldPresentation(facilities(), element);
    return DestinationPresentation{field.transcriptDestination, field.sendPresentation};
  }
  void sendPresentationChanged(DestinationSendPresentation presentation) override {
    app_.bubble_->setDestinationSendPresentation(presentation);
  }
  std::optional<std::string> bundleIdentifier(const AXElement& element) override {
    return AccessibilitySupport::bundleIdentifier(facilities(), element);
  }

 private:
  AXFacilities facilities() const {
    auto& desktop = app_.desktop_;
    return {desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), app_.scheduler_.clock(), app_.mainThread_};
  }
  AppController& app_;
};

// The coordinator as the feedback mode reaches it; it outlives the flow.
class AppController::FeedbackHost final : public FeedbackFlowHost {
 public:
  explicit FeedbackHost(AppController& app) : app_(app) {}
  void busyWorkChanged() override { app_.updateHandOff_->reevaluate(); }
  TranscriptDestination verifiedTranscriptDestination() override {
    return app_.targets_->verifiedTranscriptDestination();
  }
  GestureInteractionPhase gestureInteractionPhase() override { return app_.gestures_->interactionPhase(); }

 private:
  AppController& app_;
};

// The coordinator as the floating interface's rules reach it; it outlives
// the rules.
class AppController::FloatingHost final : public FloatingInterfaceRulesHost {
 public:
  explicit FloatingHost(AppController& app) : app_(app) {}
  DictationController::State dictationState() override { return app_.dictation_->state(); }
  void correlateRecordingOutsideInteraction(std::optional<int32_t> clickedWindowPID) override {
    app_.destinationReturn_->correlateRecordingOutsideInteraction(clickedWindowPID);
  }
  std::vector<platform::Screen> screens() override { return app_.desktop_.screens().screens(); }
  platform::Point transcriptAnchor() override { return app_.transcript_->transcriptAnchor(); }

 private:
  AppController& app_;
};

class AppController::ControlHost final : public DestinationControlHost {
 public:
  explicit ControlHost(AppController& app) : app_(app) {}
  DictationController::State dictationState() override { return app_.dictation_->state(); }
  bool insertionInFlight() override { return app_.insertion_->pasteInsertionTask().has_value(); }
  void recordNotice(const std::string& notice) override { app_.userNoticeController_->record(notice); }
  void clearPendingSubmission() override { app_.insertion_->clearPendingSubmission(); }
  void finishRecording() override { app_.dictation_->finish(); }
  InsertionFlow& insertion() override { return *app_.insertion_; }
  DestinationSendPresentation sendPresentation() override { return app_.bubble_->destinationSendPresentation(); }
  std::optional<EditableDestination> destination() override { return app_.targets_->destination(); }
  bool feedbackSubmissionInFlight() override { return app_.feedbackReporting_->submissionInFlight(); }
  // The search field already holds what the user sends: its own key
  // submits it, unless the capture heard words still on their way.
  bool submitExistingSearch(SubmissionShortcut shortcut, const DictationAttempt& attempt) override {
    app_.completedActions_->submitExistingSearch(shortcut, attempt);
    // True whatever submitExistingSearch does with the request, since no answer from it is looked
    // at here.
    return true;
  }
  void noteSendCompletion() override { app_.transcript_->setCompletionAction(DevelopmentBubbleCompletionAction::send); }

  TranscriptPresentation& transcript() override { return *app_.transcript_; }
  void discardActiveDictation(const std::string& reason) override { app_.reactions_->discardActiveDictation(reason); }
  // Hands back the attempt that was dropped, or nothing when discard has none, so the caller can
  // still tell which dictation it was.
  std::optional<DictationAttempt> dropLiveRecording() override {
    return app_.dictation_->discard("controller_cleanup");
  }
  // The names cross over: this method calls the controller's finishRecording, while the host's own
  // finishRecording above calls finish(). Take care not to swap them when changing either.
  void finishIntoHistory() override { app_.dictation_->finishRecording(true); }
  // True in two cases: the recording noted as returned is the controller's current session, or the
  // feedback flow is just restarting the original. With a returned ID of 7 and a current session
  // of 7 it is true; with 7 and 8, or with no returned ID, only the restarting state makes it
  // true.
  bool returnedFeedbackRecordingRunning() override {
    const auto& returned = app_.feedback_->returnedRecordingID();
    return (returned && *returned == app_.dictation_->currentSessionID()) ||
           app_.feedback_->recordingTransition() == FeedbackFlow::RecordingTransition::restartingOriginal;
  }
  void closeReturnedFeedbackRecording() override { app_.completedActions_->safelyCloseReturnedFeedbackRecording(); }
  void insertRetainedTranscript(const std::string& text, const DictationAttempt& attempt) override {
    app_.ending_->insertTranscript(text, TranscriptInsertionSource::sessionHistoryRecovery, attempt);
  }
  void hideControlBubbleWhileSettling() override { app_.bubble_->hideWhileCompletedActionSettles(); }
  void hideSpeechBubble() override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->hide();
  }
  void hideNetworkMessage() override {
    // The visibility test also proves that the message controller and its panel exist, so both can
    // be used here without another check.
    if (networkMessageVisible()) app_.networkQualityMessage_->panel()->orderOut();
  }
  bool networkMessageVisible() override {
    return app_.networkQualityMessage_ && app_.networkQualityMessage_->panel() &&
           app_.networkQualityMessage_->panel()->isVisible();
  }
  bool controlBubbleVisible() override { return app_.bubble_->panel() && app_.bubble_->panel()->isVisible(); }
  // A bubble without a panel counts as not visible. The tests run from the outside in, and their
  // order keeps an empty pointer from being followed.
  bool speechBubbleVisible() override {
    const auto& bubble = app_.developmentTranscriptBubble_;
    return bubble && bubble->panel() && bubble->panel()->isVisible();
  }
  std::string controlBubbleDescription() override { return app_.bubble_->presentationDiagnosticDescription(); }
  void recordCompletionPresentation(const std::string& stage, const CompletionPresentationObservation& observation,
                                    const std::string& result) override {
    app_.ending_->recordCompletionPresentation(stage, observation, result);
  }
  uint64_t providerSessionID() override { return app_.dictation_->currentSessionID(); }
  void reevaluateUpdateAdmission() override { app_.updateHandOff_->reevaluate(); }
  void releaseRecoveryCapsule() override { app_.reactions_->releaseRecoveryCapsule(); }

 private:
  AppController& app_;
};

// The coordinator as the dictation reactions reach it. Built before the
// reactions; the interaction reset and the destination gate it reaches are
// built later and reached only once the dictation runs.
class AppController::ReactionsHost final : public DictationReactionsHost {
 public:
  explicit ReactionsHost(AppController& app) : app_(app) {}
  void restoreOutputVolume(const std::string& reason) override { app_.outputVolume_->restoreAndRecord(reason); }
  void clearInteractionState() override { app_.interactionReset_->clearInteractionState(); }
  void showRecordingInStatusItem(bool recording) override {
    app_.statusMenu_->showRecording(recording);
  }
  void setEventHistoryBusy(bool busy) override {
    // The event history may not exist; the busy mark is then skipped and not remembered for a
    // history created later.
    if (auto history = UnifiedEventHistory::shared()) history->setBusy("dictation", busy);
  }
  platform::Rect productVisibleFrame(platform::Point point) override {
    return rz::visibleFrameContaining(app_.desktop_.screens().screens(), point);
  }
  void cancelDestinationReturn() override {
    // destinationGate_ is not among the constructor's initialisers, so a reaction that comes
    // before it is built finds nothing to cancel.
    if (app_.destinationGate_) app_.destinationGate_->cancelFocusReturn();
  }
  void dropRecordingDestinationReturn() override {
    if (app_.destinationReturn_) app_.destinationReturn_->dropForEndedRecording();
  }
  void beginTranscriptSurfaceIfNeeded() override { app_.beginProductTranscriptSurfaceIfNeeded(); }
  void noteDictationActivity() override {
    // Only the noted start of the quiet spell is forgotten; the renewal itself is not cancelled
    // here.
    if (const auto& renewal = app_.backgroundServices_->accountRenewal()) renewal->quietSince.reset();
  }
  void suspendDiagnosticUploads(bool suspended) override {
    // Audio and the other evidence are separate collections, so both have to be suspended and
    // released together; leaving one out would let its uploads go on during a dictation.
    CentralEvidenceCollection::audio().setSuspended(suspended);
    CentralEvidenceCollection::shared().setSuspended(suspended);
  }
  void recordCursorMessageApplicationActivity() override { Hosts::recordCursorMessageApplicationActivity(app_); }
  void followDictationStateWithHotkeys(DictationController::State state) override {
    if (const auto& hotkeys = app_.context_->actionHotkeyMonitor()) BubbleHotkeys::follow(*hotkeys, state);
  }

 private:
  AppController& app_;
};

// Members are initialised in the order the class declares them, not in the order of this list.
// Many entries use earlier members: context_ dereferences targets_, cursorMessage_ and
// destinationReturn_, and parentLink_ needs nearly all the parts. The declarations must keep that
// order when a member is added or moved. The hosts get *this while it is still being built, so
// they may store the reference but must not use it yet. Each owning field of b is moved from once;
// do not read it again afterwards.
AppController::AppController(Arguments arguments, Built b)
    : ownDesktop_(std::move(b.ownDesktop)),
      desktop_(*b.desktop),
      scheduler_(*b.scheduler),
      mainThread_(*b.mainThread),
      hosts_(std::make_unique<Hosts>()),
      detectorWorker_(std::move(b.detectorWorker)),
      systemNetworkPathObserver_(std::move(b.systemNetworkPathObserver)),
      runtimeMode_(b.runtimeMode),
      bubble_(std::move(b.bubble)),
      cursorMessageCapsule_(std::move(b.capsule)),
      cursorMessageApplicationPresentationStore_(std::move(b.presentationStore)),
      dictation_(std::move(b.product)),
      launchMicrophonePreparationFactory_(std::move(b.launchMicrophoneFactory)),
      developmentTranscriptBubble_(std::move(b.transcriptBubble)),
      userNoticeController_(std::make_shared<UserNoticeController>(b.desktop->pointer(), b.desktop->screens(),
                                                                   b.desktop->panels(), b.desktop->display())),
      networkQualityMessage_(std::move(b.networkQualityMessage)),
      mainActorWatchdog_(std::move(b.mainActorWatchdog)),
      cpuWatchdog_(std::move(b.cpuWatchdog)),
      updateHandOff_(std::make_unique<UpdateHandOff>(AppUpdateAdmission::shared())),
      outputVolume_(std::make_unique<OutputVolumeRecovery>(std::move(b.outputDucker))),
      cursorEngine_(std::make_unique<CursorEngineOwner>(std::move(b.engineLock), b.desktop->workspace(),
                                                        *b.scheduler, *b.mainThread)),
      // The permissions are this coordinator's own and report a probe only
      // while they live.
      permissions_(Permissions::make(
          b.microphoneStatus,
          [&accessibility = b.desktop->accessibility()] {
            // The closure holds the accessibility service and not the coordinator, so taking a
            // probe touches no coordinator state; the result comes back through the next closure.
            return AccessibilitySupport::permissionProbe(accessibility, false);
          },
          [this](const AccessibilitySupport::PermissionProbe& probe, const std::string& reason, int64_t number) {
            // permissions_ is read when a report arrives. While make() runs the member is not set
            // yet, so a report may come only after it has returned.
            permissions_->applyAccessibilityPermissionProbe(probe, reason, number);
          },
          Hosts::keep(hosts_->permissions, std::make_unique<PermissionsFlowHost>(*this)), mainThread_,
          *b.scheduler)),
      onboarding_(std::make_unique<Onboarding>(
          std::move(b.onboarding), Hosts::keep(hosts_->onboarding, std::make_unique<OnboardingFlowHost>(*this)),
          TaskTestRuntime::defaults(), scheduler_, mainThread_)),
      // The chooser calls back only while it lives, and the coordinator owns it.
      microphones_(MicrophoneCatalogue::make(MicrophoneCatalogue::Dependencies{
          {dictation_, onboarding_->dictation(), b.feedback},
          b.desktop->microphoneAuthorization(),
          b.desktop->audioHardware(),
          TaskTestRuntime::defaults(),
          Hosts::keep(hosts_->microphones, std::make_unique<MicrophonesHost>(*this)),
          scheduler_.clock(),
          mainThread_,
          {}})),
      // A change of the persistent connection is busy-work news for the
      // update admission and state news for the parent link. The services
      // are this coordinator's own and call back only while they live.
      backgroundServices_(BackgroundServices::make(Hosts::keep(hosts_->services, std::make_unique<ServicesHost>(*this)),
                                                   {platform::backgroundPoolRunner(), mainThread_, scheduler_})),
      accountSignIn_(AccountSignIn::make(
          Hosts::keep(hosts_->accountSession, std::make_unique<ProductAccountSession>(std::move(b.googleSignIn))),
          Hosts::keep(hosts_->account, std::make_unique<AccountHost>(*this)))),
      targets_(std::make_unique<TargetTracking>(Hosts::keep(hosts_->targets, std::make_unique<TargetsHost>(*this)))),
      cursorMessage_(std::make_unique<CursorMessagePresentation>(Hosts::keep(hosts_->hint, Hosts::makeHint(*this)),
                                                                 scheduler_, mainThread_)),
      destinationReturn_(std::make_unique<RecordingDestinationReturn>(
          AXFacilities{b.desktop->accessibility(), b.desktop->workspace(), b.desktop->screens(),
                       b.desktop->windows(), scheduler_.clock(), mainThread_},
          b.desktop->pointer(), bubble_, developmentTranscriptBubble_,
          Hosts::keep(hosts_->destinationReturn, Hosts::makeReturn(*this)), scheduler_, mainThread_)),
      context_(std::make_unique<ContextObservation>(
          ContextObservation::Desktop{AXFacilities{b.desktop->accessibility(), b.desktop->workspace(),
                                                   b.desktop->screens(), b.desktop->windows(), scheduler_.clock(), mainThread_},
                                      b.desktop->windowInfoList(), b.desktop->sessionEvents(), b.desktop->pointer()},
          *targets_, *cursorMessage_, *destinationReturn_,
          Hosts::keep(hosts_->context, Hosts::makeContext(*this)), mainThread_)),
      trackpad_(buildTrackpadActivation()),
      activationTargets_(preparedActivationTargets()),
      gestures_(buildGestureActivation()),
      destinationControl_(std::make_unique<DestinationControl>(
          Hosts::keep(hosts_->control, std::make_unique<ControlHost>(*this)),
          AXFacilities{b.desktop->accessibility(), b.desktop->workspace(), b.desktop->screens(),
                                      b.desktop->windows(), scheduler_.clock(), mainThread_},
          scheduler_, mainThread_)),
      // An insertion counts as activity for the idle renewal and as busy work
      // for the update admission.
      insertion_(std::make_unique<InsertionFlow>(std::move(b.pasteboardLease),
                                                 [services = backgroundServices_.get(),
                                                  handOff = updateHandOff_.get()] {
                                                   // The two plain pointers are taken when the closure
                                                   // is made, so backgroundServices_ and updateHandOff_
                                                   // must already exist and must outlive insertion_.
                                                   // Activity is noted before the update admission is
                                                   // judged again.
                                                   services->noteActivity();
                                                   handOff->reevaluate();
                                                 })),
      transcript_(std::make_unique<TranscriptPresentation>(dictation_, b.startConfiguration,
                                                           scheduler_.clock(), bubble_,
                                                           developmentTranscriptBubble_)),
      lastDictation_(std::make_unique<LastDictationRecovery>(
          *transcript_, Hosts::keep(hosts_->lastDictation, std::make_unique<LastDictationHost>(*this)), scheduler_,
          mainThread_)),
      feedbackReporting_(std::make_unique<FeedbackReporting>(
          FeedbackReporting::Dependencies{arguments.localFeedbackStore, arguments.sentryFeedbackSubmitter,
                                          b.diagnostics, &mainThread_},
          scheduler_.clock())),
      feedback_(std::make_unique<FeedbackFlow>(
          FeedbackFlow::Dependencies{std::move(b.feedback), std::move(b.feedbackMenu), std::move(b.spokenFeedbackWindow),
                                     std::move(b.feedbackFailureWindow), feedbackReporting_.get(), b.diagnostics},
          Hosts::keep(hosts_->feedback, std::make_unique<FeedbackHost>(*this)), scheduler_.clock())),
      visibleFeedback_(std::make_unique<VisibleFeedbackSubmission>(
          *feedbackReporting_, Hosts::keep(hosts_->feedbackSubmission, Hosts::makeFeedbackSubmission(*this)),
          scheduler_.clock())),
      floatingInterface_(std::make_unique<FloatingInterfaceRules>(
          FloatingInterfaceRules::Dependencies{bubble_, developmentTranscriptBubble_, networkQualityMessage_},
          Hosts::keep(hosts_->floating, std::make_unique<FloatingHost>(*this)))),
      reactions_(std::make_unique<DictationReactions>(
          DictationReactions::Collaborators{dictation_, bubble_, developmentTranscriptBubble_, networkQualityMessage_,
                                    std::move(b.listeningCuePreparation), outputVolume_->ducker(),
                                    &ProductUsageAnalyticsReporter::shared(), transcript_.get(), insertion_.get(),
                                    feedback_.get(), feedbackReporting_.get(), targets_.get(), gestures_.get(),
                                    floatingInterface_.get()},
          Hosts::keep(hosts_->reactions, std::make_unique<ReactionsHost>(*this)), scheduler_, mainThread_)),
      statusMenu_(std::make_unique<StatusMenu>(StatusMenu::Surroundings{
          b.desktop->statusBar(), b.desktop->accessibility(), b.desktop->pasteboard(), *userNoticeController_,
          *lastDictation_})),
      workUnderWay_(std::make_unique<WorkUnderWay>(WorkUnderWay::Sources{
          *dictation_, *onboarding_, *feedback_, *feedbackReporting_, *insertion_, *gestures_, *accountSignIn_, *reactions_, *bubble_,
          developmentTranscriptBubble_})),
      parentLink_(ParentAppLink::make(ParentAppLink::Surroundings{
          *permissions_, *microphones_, *accountSignIn_, *onboarding_, *backgroundServices_, *trackpad_,
          *userNoticeController_, *context_, *dictation_, *updateHandOff_, *workUnderWay_, *outputVolume_, scheduler_,
          mainThread_})),
      dictationMemoryRelease_(platform::QuietMemoryRelease::make(
          scheduler_, mainThread_, kQuietAfterDictation, [this] { return workUnderWay_->dictationIsBusy(); },
          [&memory = arguments.freedMemory.get()] { memory.release(); })) {}

// Runs before the members are destroyed, so the observers are detached while the parts they would
// reach still exist.
AppController::~AppController() {
  // The dictation controllers may outlive the coordinator (an owner's
  // test keeps them); they answer neutrally from here on.
  dictation_->setObserver(nullptr);
  // The bubble is shared with several parts, so it can be held a little longer than the
  // coordinator's own pointer to it.
  bubble_->setObserver(nullptr);
  if (onboarding_ && onboarding_->dictation()) onboarding_->dictation()->setObserver(nullptr);
}

// Both accessors return references to shared pointers reached through the coordinator's parts; a
// caller that wants a controller to outlive the coordinator must copy the pointer.
const std::shared_ptr<DictationController>& AppController::feedbackDictation() const { return feedback_->dictation(); }
const std::shared_ptr<DictationController>& AppController::onboardingDictation() const {
  return onboarding_->dictation();
}

// The bubble is owned by the coordinator and holds these closures, so a strong capture would close
// a circle and the destructor would never run. With a weak one the coordinator can go first, even
// when the caller still holds the bubble; a later callback then does nothing. Needs a coordinator
// already owned by a shared pointer.
void AppController::wireTranscriptBubble() {
  std::weak_ptr<AppController> weak = weak_from_this();
  if (developmentTranscriptBubble_) {
    // Carries back what the bubble has really shown, so the transcript presentation can tell
    // visible text from text merely received.
    developmentTranscriptBubble_->onVisibleTranscriptChange = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->transcript_->acknowledgeVisibleProviderTranscript(text);
    };
    developmentTranscriptBubble_->onVisibleConversationGeometryChange =
        [weak](std::optional<std::vector<NetworkQualityMessagePlacement::Obstacle>> obstacles) {
          if (auto self = weak.lock()) self->floatingInterface_->conversationGeometryChanged(obstacles);
        };
  }
  // The two bubbles act as one; the feedback mode drives the product
  // dictation and splits its transcript into the original and the feedback.
  feedback_->attachProduct({FeedbackModeDictation::of(dictation_), feedback_->productModeSession(), bubble_,
                            developmentTranscriptBubble_, transcript_.get(), &ProductUsageAnalyticsReporter::shared()});
  // Built before the alignment, which is given a reference to it. Both are kept in hosts_, and the
  // observer must stay there for as long as the alignment uses it.
  hosts_->productBubble = std::make_unique<ProductBubbleObserver>(weak);
  hosts_->bubbleAlignment =
      std::make_unique<TranscriptFeedbackAlignment>(developmentTranscriptBubble_, bubble_, *hosts_->productBubble);
}

}  // namespace rz
