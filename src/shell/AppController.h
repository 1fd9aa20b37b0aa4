#pragma once
// The application coordinator: the composition root that owns every
// long-lived object of the helper and the delegate of the application object.
// Construction builds everything and starts nothing; the launch callback
// brings the process from constructed to running in a fixed order, and the
// termination callback puts back what the user expects to find (volume,
// clipboard, lock) before the last log line.
//
// The coordinator keeps no flow state of its own. Each flow (feedback,
// onboarding, trackpad activation, the cursor message, the microphone
// catalogue, the background services, the update hand-off, ...) is a
// component with private state; the coordinator builds the components, hands
// each what it needs through its constructor, and wires their callbacks to
// the bubbles and dictation controllers. The dictation flow's components live
// in coordination/ and know nothing of this class.
//
// Threads: main thread only; every member and component is confined to it.
// Callbacks and tasks the coordinator hands to its own objects hold it weakly
// (it is always owned by a shared_ptr, see `make`) and do nothing once it is
// gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/ContextObservation.h"
#include "coordination/CompletedDictationActions.h"
#include "coordination/CursorMessagePresentation.h"
#include "coordination/DestinationControl.h"
#include "coordination/DestinationControlGate.h"
#include "coordination/DictationEnding.h"
#include "coordination/DictationReactions.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/FloatingInterfaceRules.h"
#include "coordination/GestureActivation.h"
#include "coordination/GestureObjects.h"
#include "coordination/InsertionFlow.h"
#include "coordination/InteractionReset.h"
#include "coordination/LastDictationRecovery.h"
#include "coordination/RecordingDestinationReturn.h"
#include "coordination/VisibleFeedbackSubmission.h"
#include "coordination/PointerDestinations.h"
#include "coordination/SavedFieldInsertion.h"
#include "coordination/TargetPreparation.h"
#include "coordination/TargetTracking.h"
#include "coordination/TrackpadActivation.h"
#include "coordination/TrackpadGestureDecisions.h"
#include "coordination/TranscriptPresentation.h"
#include "dictation/DictationController.h"
#include "dictation/LaunchMicrophone.h"
#include "foundation/CpuWatchdog.h"
#include "foundation/MainActorWatchdog.h"
#include "ui/controls/UserNoticeController.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "recordinglog/LocalRecordingLog.h"
#include "platform/desktop.h"
#include "platform/views.h"
#include "reporting/DictationFeedback.h"
#include "shell/AccountSignIn.h"
#include "shell/AppRuntimeMode.h"
#include "shell/BackgroundServices.h"
#include "shell/CursorEngineOwner.h"
#include "shell/MicrophoneCatalogue.h"
#include "shell/Onboarding.h"
#include "shell/OutputVolumeRecovery.h"
#include "shell/Permissions.h"
#include "shell/UpdateHandOff.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace rz {

class CursorMessageApplicationPresentationStore;
class DevelopmentStreamingBubbleController;
class Diagnostics;
class ElectronHelperBridgeController;
class GestureFocusCommitment;
class NetworkQualityMessageController;
class SpeechBubbleOutlinePresentation;
class StandaloneMenuBarItem;
class StandaloneMenuBarHost;
class SystemNetworkPathObserver;
class TranscriptReviewing;
class TranscriptRewriteTransport;

class AppController final : public platform::ApplicationDelegate,
                            public std::enable_shared_from_this<AppController> {
  // A desktop of the controller's own when none was given; declared first so
  // that it outlives every member that reaches it.
  std::shared_ptr<platform::SimulatedDesktop> ownDesktop_;

 public:
  // ---- Shared records, by the names the dictation flow knows them -------------
  using EditableDestination = rz::EditableDestination;
  using PendingCursorMessagePresentation = rz::PendingCursorMessagePresentation;
  using LastDictationRecoveryCandidate = rz::LastDictationRecoveryCandidate;
  using OnboardingPracticeAttempt = rz::OnboardingPracticeAttempt;
  using FeedbackRecordingTransition = FeedbackFlow::RecordingTransition;
  using CompletionPresentationObservation = rz::CompletionPresentationObservation;
  using PreparedTranscriptPaste = rz::PreparedTranscriptPaste;
  using PreparedVisibleFeedbackSubmission = FeedbackFlow::PreparedVisibleSubmission;

  // ---- Construction ----------------------------------------------------------

  using SupplementalRecoveryFactory = DictationControllerConfiguration::SupplementalRecoveryFactory;
  using SpeechStreamPreparationFactory = DictationControllerConfiguration::SpeechStreamPreparationFactory;
  using CredentialProvider = std::function<std::optional<std::string>()>;
  using InterruptedBatchTranscribe = DictationControllerConfiguration::InterruptedBatchTranscribe;
  using LaunchMicrophonePreparationFactory = PreparedLaunchMicrophoneFactory;

  // The initializer's parameters; a default-constructed field takes the
  // initializer's default.
  struct Arguments {
    std::optional<AppRuntimeMode> runtimeMode;  // none: detected for this process
    std::shared_ptr<CursorMessageApplicationPresentationStore>
        cursorMessageApplicationPresentationStore;  // none: the default store
    std::shared_ptr<CursorMessageCapsuleController> cursorMessageCapsule;
    std::shared_ptr<DevelopmentStreamingBubbleController> transcriptBubble;
    SentryFeedbackSubmitting* sentryFeedbackSubmitter = nullptr;  // process-wide, not owned
    DictationFeedbackStore* localFeedbackStore = nullptr;         // process-wide, not owned
    platform::Duration completionTimeout = std::chrono::seconds(10);
    SupplementalRecoveryFactory supplementalRecoveryFactory;
    // Given only when this process collects evidence (every role's
    // speech-stream recordings spool their audio there); none: none do.
    std::shared_ptr<DiagnosticAudioArchive> diagnosticAudioArchive;
    SpeechStreamPreparationFactory speechStreamPreparationFactory;
    CredentialProvider primarySpeechCredentialProvider;  // empty: answers no credential
    std::shared_ptr<TranscriptReviewing> dictationReviewer;
    bool serverOwnedDictation = false;
    std::shared_ptr<TranscriptRewriteTransport> protectedDictationReviewTransport;
    bool durableRecoveryEnabled = false;
    InterruptedBatchTranscribe interruptedBatchTranscribe;
    std::shared_ptr<SpeechBubbleOutlinePresentation> speechBubbleOutline;
    std::shared_ptr<DictationController> dictationController;
    Diagnostics* feedbackDiagnostics = nullptr;  // none: Diagnostics::shared()
    LaunchMicrophonePreparationFactory launchMicrophonePreparationFactory;  // empty: default
    // The start bubble configuration (a seam for the trailing-capture rule).
    std::optional<DevelopmentStreamingBubbleLabConfiguration> startConfiguration;
    // The desktop every desktop facility comes from (process-wide, not
    // owned); none: a simulated desktop of the controller's own.
    platform::SimulatedDesktop* desktop = nullptr;
    // Where the detector's Accessibility probes run; empty: the background pool.
    std::function<void(std::function<void()>)> runDetectorWorker;
  };

  // Builds the coordinator and wires its own objects to each other.
  static std::shared_ptr<AppController> make(Arguments arguments);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The settings a dictation controller of each role is built with.
  enum class DictationRole { product, spokenFeedback, onboardingVoiceTest };
  static DictationController::Configuration dictationSettings(DictationRole role,
                                                         const Arguments& arguments,
                                                         const DevelopmentStreamingBubbleLabConfiguration& start);

  // ---- Application delegate -----------------------------------------------
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // ---- Launch helpers --------------------------------------------------------
  void startCursorRuntime(const std::string& reason);
  // A committed activation that has not started recording is abandoned and
  // the interaction reset.
  void cancelCommittedActivation(const std::string& reason);
  void configureCallbacks();
  void configureUserNoticeObservability();
  void configureMenuBar();
  void startRecoveryStorageCleanup();
  void startBetaServiceInitialization();
  void startElectronHelperBridge();
  void observeOnboardingPermissionReadiness(const std::string& reason);

  // ---- The parent app's web surfaces (AppControllerWebInterface.cpp) ---------
  // What each surface's state is read from, and what each surface may ask;
  // both hold the coordinator weakly and answer their fallbacks (or do
  // nothing) once it is gone.
  WebInterfaceStateSource makeWebInterfaceStateSource();
  WebInterfaceActionHandlers makeElectronHelperHandlers(WebInterfaceSurface surface);
  // Every path that changes what a surface shows ends here: the update
  // admission re-evaluates, then every open surface gets a fresh state.
  void refreshWebInterfaceState(const std::string& reason);

  void startIdleAccountRenewal();

  // ---- The parent app's actions on permissions and the account --------------
  // (AppControllerShellActions.cpp; the web handlers call these.)
  void requestAccessibility();
  void openAccessibilitySettingsForOnboarding();
  void requestMicrophone();
  void openSoundInputSettings();
  void revealPermissionApp();
  void signInWithGoogle();
  void signOut();
  // Whether any dictation, insertion, activation, sign-in, feedback or
  // visible-bubble work is under way that an account renewal must wait for.
  bool accountRenewalIsBusy() const;
  // How the process ends with a status other than 0 after the ordinary
  // termination (tests replace it).
  using ProcessExit = std::function<void(int status)>;
  static void setProcessExitForTesting(ProcessExit exit);
  // Fills the slots of this surface's handler table that these actions
  // answer (the readiness probe for "refresh" included).
  void installShellActionHandlers(WebInterfaceSurface surface, WebInterfaceActionHandlers& handlers);
  TaskHandle startTranscriptHistoryPersistence(LocalRecordingLog& store, const std::string& channel);

  // Whether the product, onboarding or spoken-feedback dictation, an
  // insertion, an activation or a visible bubble counts as work an update
  // restart must wait for.
  bool isBusyForUpdate() const;
  // The parent link's secret: at least 32 UTF-8 bytes.
  static bool linkSecretAccepted(const std::optional<std::string>& token);

  // ---- Termination helpers ---------------------------------------------------
  void restoreOutputVolume(const std::string& reason);
  void stopFieldInputObservability();
  void stopApplicationTransitionObservability();

  // ---- Menu-bar actions --------------------------------------------------------
  void quit();
  void copyRecoveredTranscript();
  void revealPersistentLog();

  // ---- What the coordinator built ----------------------------------------------
  // Objects shared by several flows; the coordinator owns them for the life
  // of the process.
  AppRuntimeMode runtimeMode() const { return runtimeMode_; }
  const std::shared_ptr<BubbleController>& bubble() const { return bubble_; }
  const std::shared_ptr<CursorMessageCapsuleController>& cursorMessageCapsule() const {
    return cursorMessageCapsule_;
  }
  const std::shared_ptr<CursorMessageApplicationPresentationStore>& cursorMessageApplicationPresentationStore()
      const {
    return cursorMessageApplicationPresentationStore_;
  }
  const std::shared_ptr<DevelopmentStreamingBubbleController>& developmentTranscriptBubble() const {
    return developmentTranscriptBubble_;
  }
  const std::shared_ptr<DictationController>& dictation() const { return dictation_; }
  const std::shared_ptr<DictationController>& feedbackDictation() const { return feedback_->dictation(); }
  const std::shared_ptr<DictationController>& onboardingDictation() const { return onboarding_->dictation(); }
  const std::shared_ptr<UserNoticeController>& userNoticeController() const { return userNoticeController_; }
  const std::shared_ptr<NetworkQualityMessageController>& networkQualityMessage() const {
    return networkQualityMessage_;
  }
  const MainActorWatchdog& mainActorWatchdog() const { return *mainActorWatchdog_; }
  const CPUWatchdog& cpuWatchdog() const { return *cpuWatchdog_; }
  const std::shared_ptr<StandaloneMenuBarItem>& statusItem() const { return statusItem_; }
  const std::shared_ptr<ElectronHelperBridgeController>& electronHelperBridge() const {
    return electronHelperBridge_;
  }
  platform::ActivationPolicy idleActivationPolicy() const { return idleActivationPolicy_; }

  // ---- The flows ---------------------------------------------------------------
  // Each flow's state is private to its component; these give the component
  // itself, for the flows that drive it and for tests.
  // Shell flows.
  OutputVolumeRecovery& outputVolume() const { return *outputVolume_; }
  CursorEngineOwner& cursorEngine() const { return *cursorEngine_; }
  Permissions& permissions() const { return *permissions_; }
  Onboarding& onboarding() const { return *onboarding_; }
  MicrophoneCatalogue& microphones() const { return *microphones_; }
  BackgroundServices& backgroundServices() const { return *backgroundServices_; }
  AccountSignIn& accountSignIn() const { return *accountSignIn_; }
  UpdateHandOff& updateHandOff() const { return *updateHandOff_; }
  // Dictation flow.
  TargetTracking& targets() const { return *targets_; }
  TargetPreparation& targetPreparation() const { return *targetPreparation_; }
  CursorMessagePresentation& cursorMessage() const { return *cursorMessage_; }
  ContextObservation& context() const { return *context_; }
  RecordingDestinationReturn& destinationReturn() const { return *destinationReturn_; }
  TrackpadActivation& trackpad() const { return *trackpad_; }
  GestureActivation& gestures() const { return *gestures_; }
  DestinationControl& destinationControl() const { return *destinationControl_; }
  InsertionFlow& insertion() const { return *insertion_; }
  LastDictationRecovery& lastDictation() const { return *lastDictation_; }
  TranscriptPresentation& transcript() const { return *transcript_; }
  FeedbackFlow& feedback() const { return *feedback_; }
  VisibleFeedbackSubmission& visibleFeedback() const { return *visibleFeedback_; }
  DictationReactions& reactions() const { return *reactions_; }
  // Pointer destinations, the gesture objects and the destination control
  // gate, over the flow above (AppControllerDestinations.cpp).
  PointerDestinations& pointerDestinations() const { return *pointerDestinations_; }
  GestureObjects& gestureObjects() const { return *gestureObjects_; }
  DestinationControlGate& destinationGate() const { return *destinationGate_; }
  FloatingInterfaceRules& floatingInterface() const { return *floatingInterface_; }
  // The recogniser's decisions and the interaction reset, over the flow.
  TrackpadGestureDecisions& trackpadDecisions() const { return *trackpadDecisions_; }
  InteractionReset& interactionReset() const { return *interactionReset_; }
  // The end of a dictation, over the flow.
  DictationEnding& ending() const { return *ending_; }
  // History paging, the discard's partial text, the empty search's send.
  CompletedDictationActions& completedActions() const { return *completedActions_; }

  // The onboarding deferral threshold of the stored onboarding version.
  static constexpr int64_t kCompletedOnboardingVersion = 8;
  static constexpr size_t kMinimumHelperTokenBytes = 32;

 private:
  struct Built;
  AppController(Arguments arguments, Built built);
  // Steps 17 and 18 of construction: callbacks that need the weak self.
  void wireTranscriptBubble();
  // Builds the pointer destinations, gesture objects and destination gate
  // over the flow, and routes the bubble's destination controls through
  // the gate.
  void buildDestinationComponents();
  void wireDestinationControls();
  // The control bubble's primary button, and the finishing gesture on the
  // recording's field: through the destination gate.
  void pressPrimaryControl();
  // Hands the permission and account components what they reach.
  void wireShellActions();
  // The ordinary termination, then the end of the process with `status`.
  void terminateWithStatus(int status);
  // The interaction reset's steps and the end of a dictation, over the flow.
  void buildDictationEnding();
  void buildCompletedActions();
  // What the cursor message's hint reads of this coordinator
  // (AppControllerCursorMessage.cpp).
  static std::unique_ptr<CursorMessagePresentationHost> makeHintHost(AppController& app);
  uint64_t targetPreparationInteractionGeneration() const;
  // What the context observation and the destination return read of this
  // coordinator (AppControllerContext.cpp).
  static std::unique_ptr<ContextObservationHost> makeContextHost(AppController& app);
  static std::unique_ptr<RecordingDestinationReturnHost> makeReturnHost(AppController& app);
  static std::unique_ptr<VisibleFeedbackSubmissionHost> makeFeedbackSubmissionHost(AppController& app);
  // A dictation recording in an application keeps the hint away there.
  void recordCursorMessageApplicationActivity();
  // The gesture activation over the coordinator's bubbles, dictation and
  // flow (called while constructing, after the members it reaches).
  std::unique_ptr<GestureActivation> buildGestureActivation();
  std::unique_ptr<TrackpadActivation> buildTrackpadActivation();
  std::unique_ptr<ActivationTargets> preparedActivationTargets() const;
  // Launch pieces.
  void performOutputVolumeLaunchRecovery();
  void runControlledCrashReportingDiagnostic(bool isolated, bool analyticsSmoke);
  [[nodiscard]] bool acquireStandaloneCursorEngine();

  // Built objects, in construction order.
  platform::SimulatedDesktop& desktop_;
  const std::function<void(std::function<void()>)> detectorWorker_;
  // The product dictation's view of the machine's network path (started once).
  const std::shared_ptr<SystemNetworkPathObserver> systemNetworkPathObserver_;
  const AppRuntimeMode runtimeMode_;
  const std::shared_ptr<BubbleController> bubble_;
  const std::shared_ptr<CursorMessageCapsuleController> cursorMessageCapsule_;
  const std::shared_ptr<CursorMessageApplicationPresentationStore> cursorMessageApplicationPresentationStore_;
  const std::shared_ptr<DictationController> dictation_;
  const LaunchMicrophonePreparationFactory launchMicrophonePreparationFactory_;
  const std::shared_ptr<DevelopmentStreamingBubbleController> developmentTranscriptBubble_;
  const std::shared_ptr<UserNoticeController> userNoticeController_;
  const std::shared_ptr<NetworkQualityMessageController> networkQualityMessage_;
  const std::unique_ptr<MainActorWatchdog> mainActorWatchdog_;
  const std::unique_ptr<CPUWatchdog> cpuWatchdog_;
  // Made by the launch.
  class MenuBarHost;
  std::unique_ptr<StandaloneMenuBarHost> menuBarHost_;
  std::shared_ptr<StandaloneMenuBarItem> statusItem_;
  std::shared_ptr<ElectronHelperBridgeController> electronHelperBridge_;
  platform::ActivationPolicy idleActivationPolicy_ = platform::ActivationPolicy::accessory;

  // The flows. A component's callbacks into a sibling are called only while
  // the component runs, and the components are destroyed in reverse order,
  // so those declared first (the ones called) outlive those that call them.
  const std::unique_ptr<UpdateHandOff> updateHandOff_;
  const std::unique_ptr<OutputVolumeRecovery> outputVolume_;
  const std::unique_ptr<CursorEngineOwner> cursorEngine_;
  class PermissionsFlowHost;
  const std::unique_ptr<PermissionsHost> permissionsHost_;
  const std::shared_ptr<Permissions> permissions_;
  class OnboardingFlowHost;
  const std::unique_ptr<OnboardingHost> onboardingHost_;
  const std::unique_ptr<Onboarding> onboarding_;
  class MicrophonesHost;
  const std::unique_ptr<MicrophoneCatalogueHost> microphonesHost_;
  const std::shared_ptr<MicrophoneCatalogue> microphones_;
  class ServicesHost;
  const std::unique_ptr<BackgroundServicesHost> servicesHost_;
  const std::shared_ptr<BackgroundServices> backgroundServices_;
  const std::unique_ptr<AccountSessionOperations> accountSession_;
  class AccountHost;
  const std::unique_ptr<AccountSignInHost> accountHost_;
  const std::shared_ptr<AccountSignIn> accountSignIn_;
  class TargetsHost;
  const std::unique_ptr<TargetTrackingHost> targetsHost_;
  const std::unique_ptr<TargetTracking> targets_;
  class HintHost;
  const std::unique_ptr<CursorMessagePresentationHost> hintHost_;
  const std::unique_ptr<CursorMessagePresentation> cursorMessage_;
  class ReturnHost;
  const std::unique_ptr<RecordingDestinationReturnHost> returnHost_;
  const std::unique_ptr<RecordingDestinationReturn> destinationReturn_;
  class ContextHost;
  const std::unique_ptr<ContextObservationHost> contextHost_;
  const std::unique_ptr<ContextObservation> context_;
  class TrackpadHost;
  std::unique_ptr<TrackpadActivationHost> trackpadHost_;
  const std::unique_ptr<TrackpadActivation> trackpad_;
  const std::unique_ptr<ActivationTargets> activationTargets_;
  // What the activation reaches in the coordinator; set while the
  // activation is built, and outlives it.
  class GestureHost;
  std::unique_ptr<GestureActivationHost> gestureHost_;
  const std::unique_ptr<GestureActivation> gestures_;
  class ControlHost;
  const std::unique_ptr<DestinationControlHost> controlHost_;
  const std::unique_ptr<DestinationControl> destinationControl_;
  const std::unique_ptr<InsertionFlow> insertion_;
  const std::unique_ptr<TranscriptPresentation> transcript_;
  class LastDictationHost;
  const std::unique_ptr<LastDictationRecoveryHost> lastDictationHost_;
  const std::unique_ptr<LastDictationRecovery> lastDictation_;
  class FeedbackHost;
  const std::unique_ptr<FeedbackFlowHost> feedbackHost_;
  const std::unique_ptr<FeedbackFlow> feedback_;
  class FeedbackSubmissionHost;
  const std::unique_ptr<VisibleFeedbackSubmissionHost> feedbackSubmissionHost_;
  const std::unique_ptr<VisibleFeedbackSubmission> visibleFeedback_;
  class ReactionsHost;
  const std::unique_ptr<DictationReactionsHost> reactionsHost_;
  const std::unique_ptr<DictationReactions> reactions_;
  class FloatingHost;
  const std::unique_ptr<FloatingInterfaceRulesHost> floatingHost_;
  const std::unique_ptr<FloatingInterfaceRules> floatingInterface_;
  // Built once the coordinator is shared (they hold the flow weakly);
  // declared last, so they go first.
  // The target preparation's collaborators outlive the preparation.
  std::unique_ptr<TargetPreparation::Collaborators> preparationCollaborators_;
  std::unique_ptr<TargetPreparation> targetPreparation_;
  std::shared_ptr<GestureFlowState> gestureFlow_;
  std::unique_ptr<PointerDestinations> pointerDestinations_;
  std::unique_ptr<GestureObjects> gestureObjects_;
  class GateHost;
  std::unique_ptr<DestinationControlGateHost> gateHost_;
  std::unique_ptr<DestinationControlGate> destinationGate_;
  class DecisionsHost;
  std::unique_ptr<TrackpadGestureDecisionsHost> decisionsHost_;
  std::unique_ptr<TrackpadGestureDecisions> trackpadDecisions_;
  std::unique_ptr<GestureFocusCommitment> focusCommitment_;
  class ResetHost;
  std::unique_ptr<InteractionResetHost> resetHost_;
  std::unique_ptr<InteractionReset> interactionReset_;
  // What the ending and its pastes ask of the coordinator; they outlive
  // the ending.
  class EndingHost;
  class PasteHost;
  std::unique_ptr<DictationEndingHost> endingHost_;
  std::unique_ptr<SavedFieldInsertionHost> pasteHost_;
  std::unique_ptr<DictationEnding> ending_;
  class CompletedActionsHost;
  std::unique_ptr<CompletedDictationActionsHost> completedActionsHost_;
  std::unique_ptr<CompletedDictationActions> completedActions_;

  bool launched_ = false;
  bool terminated_ = false;
};

}  // namespace rz
