#pragma once
// The application coordinator: the composition root that owns every
// long-lived object of the helper and the delegate of the application object.
// Construction builds everything and starts nothing; the launch callback
// brings the process from constructed to running in a fixed order, and the
// termination callback puts back what the user expects to find (volume,
// clipboard, lock) before the last log line.
//
// Threads: main thread only; every member is confined to it. Callbacks and
// tasks the coordinator hands to its own objects hold it weakly (it is always
// owned by a shared_ptr, see `make`) and do nothing once it is gone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/AccessibilityPermissionRecoveryState.h"
#include "accessibility/AccessibilitySupport.h"
#include "accessibility/Detection.h"
#include "coordination/DictationCoordination.h"
#include "coordination/TaskHandle.h"
#include "dictation/DictationController.h"
#include "dictation/LaunchMicrophone.h"
#include "dictation/MicrophoneInput.h"
#include "recordinglog/LocalRecordingLog.h"
#include "reporting/DictationLatencyTrace.h"
#include "foundation/CpuWatchdog.h"
#include "foundation/MainActorWatchdog.h"
#include "foundation/UserNoticeController.h"
#include "gestures/GestureTypes.h"
#include "bridge/WebInterface.h"
#include "platform/microphone_authorization.h"
#include "insertion/DestinationSendPresentation.h"
#include "insertion/OpaqueIBeam.h"
#include "insertion/TranscriptInsertion.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/views.h"
#include "reporting/DictationFeedback.h"
#include "shell/AppRuntimeMode.h"
#include "shell/CursorEngineOwnership.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"
#include "transcript/TranscriptDestination.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"

namespace rz {

class ActionHotkeyMonitor;
class CursorMessageApplicationPresentationStore;
class DevelopmentStreamingBubbleController;
class Diagnostics;
class ElectronHelperBridgeController;
class GoogleSignInCoordinator;
class HybridDetector;
class IdleAccountSessionRenewal;
class ListeningCuePreparation;
struct ListeningCueSound;
class MouseHoldActivation;
class NetworkQualityMessageController;
class OpaqueIBeamPasteboardLease;
class PersistentDictationTransport;
class ProductionFirstTapMicrophonePrewarmLease;
class RawTrackpadMonitor;
class SpeechBubbleOutlinePresentation;
class StandaloneMenuBarItem;
class SystemNetworkPathObserver;
class SystemOutputDucker;
class TranscriptReviewing;
class TranscriptRewriteTransport;

class AppController final : public platform::ApplicationDelegate,
                            public DictationCoordination,
                            public std::enable_shared_from_this<AppController> {
  // A desktop of the controller's own when none was given; declared first so
  // that it outlives every member that reaches it.
  std::shared_ptr<platform::SimulatedDesktop> ownDesktop_;

 public:
  // ---- Nested value records ------------------------------------------------

  // The field the coordinator will dictate into.
  struct EditableDestination {
    Detection detection;
    std::optional<AXElement> target;
    std::optional<platform::Rect> frame;  // AppKit coordinates
    bool allowsNonIBeamCursor = false;    // fixed at creation
    std::optional<int32_t> capturedProcessIdentifier;
    std::optional<uint32_t> windowIdentity;
    std::optional<TrackpadWindowIdentity> windowServerIdentity;
    std::optional<std::pair<int64_t, int64_t>> activationSelection;
  };

  // A capsule message waiting or showing.
  struct PendingCursorMessagePresentation {
    CursorMessage message;
    std::optional<std::string> applicationBundleIdentifier;
    std::optional<int32_t> processIdentifier;
    platform::Point pointer;
    std::string reason;
    uint64_t interactionGeneration = 0;
    bool operator==(const PendingCursorMessagePresentation&) const = default;
  };

  // The last inserted dictation that may be offered again.
  struct LastDictationRecoveryCandidate {
    std::string insertionAttemptID;
    std::string transcript;
    std::optional<AXElement> target;
    DictationFieldIdentity identity;
    double capturedAtUptime = 0;
  };

  struct OnboardingPracticeAttempt {
    std::string flowID;
    OnboardingPracticeExercise exercise = OnboardingPracticeExercise::normal;
    bool operator==(const OnboardingPracticeAttempt&) const = default;
  };

  enum class FeedbackRecordingTransition {
    none,
    finalizingOriginal,
    cancellingFeedbackEntry,
    startingFeedback,
    recordingFeedback,
    restartingOriginal,
  };
  static const char* rawText(FeedbackRecordingTransition transition);
  static std::optional<FeedbackRecordingTransition> feedbackRecordingTransitionFromRaw(
      const std::string& rawValue);

  struct CompletionPresentationObservation {
    std::string id;
    DevelopmentBubbleCompletionAction action = DevelopmentBubbleCompletionAction::done;
    uint64_t providerSessionID = 0;
    double requestedAt = 0;
  };

  struct PreparedTranscriptPaste {
    std::optional<AccessibilitySupport::TextValueSnapshot> before;
    std::optional<std::pair<int64_t, int64_t>> beforeSelection;
    bool selectionKeyboardOwned = false;
    TranscriptInsertionPlan insertionPlan;
    TextInsertionDispatch dispatch = TextInsertionDispatch::accessibilityValue;
  };

  struct PreparedVisibleFeedbackSubmission {
    std::string message;
    int64_t reviewedWordCount = 0;
    std::shared_ptr<DictationFeedbackReport> localReport;
    std::shared_ptr<DictationFeedbackTrace> originalTrace;
  };

  // ---- Construction ----------------------------------------------------------

  using SupplementalRecoveryFactory = DictationController::SupplementalRecoveryFactory;
  using SpeechStreamPreparationFactory = DictationController::SpeechStreamPreparationFactory;
  using CredentialProvider = std::function<std::optional<std::string>()>;
  using InterruptedBatchTranscribe = DictationController::InterruptedBatchTranscribe;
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
  void configureCallbacks();
  void configureUserNoticeObservability();
  void configureMenuBar();
  void startRecoveryStorageCleanup();
  void startBetaServiceInitialization();
  void startElectronHelperBridge();
  void observeOnboardingPermissionReadiness(const std::string& reason);
  void startTranscriptHistoryPersistence(LocalRecordingLog& store, const std::string& channel);

  // Whether the product, onboarding or spoken-feedback dictation, an
  // insertion, an activation or a visible bubble counts as work an update
  // restart must wait for.
  bool isBusyForUpdate() const;
  // The parent link's secret: at least 32 UTF-8 bytes.
  static bool linkSecretAccepted(const std::optional<std::string>& token);

  // ---- Termination helpers ---------------------------------------------------
  void restoreOutputVolume(const std::string& reason);
  void stopFieldInputObservability();
  void stopApplicationTransitionObservability(std::optional<TaskHandle>& token);
  void closeOtherFeedback(bool restoringOriginal);

  // ---- Menu-bar actions --------------------------------------------------------
  void quit();
  void copyRecoveredTranscript();
  void revealPersistentLog();

  // ---- Stored properties, in declaration order ------------------------------------
  const std::shared_ptr<BubbleController> bubble;
  const std::shared_ptr<CursorMessageCapsuleController> cursorMessageCapsule;
  DictationFeedbackStore* const localFeedbackStore;
  SentryFeedbackSubmitting* const sentryFeedbackSubmitter;
  Diagnostics& feedbackDiagnostics;
  const std::shared_ptr<CursorMessageApplicationPresentationStore>
      cursorMessageApplicationPresentationStore;
  const std::shared_ptr<DictationController> dictation;
  const LaunchMicrophonePreparationFactory launchMicrophonePreparationFactory;
  const std::shared_ptr<DictationController> feedbackDictation;
  const std::shared_ptr<DictationFeedbackPanel> feedbackMenu;
  const std::shared_ptr<DictationFeedbackPanel> spokenFeedbackWindow;
  const std::shared_ptr<DictationFeedbackPanel> feedbackFailureWindow;
  std::optional<TaskHandle> feedbackFinalizationTask;
  FeedbackDictationSession feedbackOriginalSession;
  std::optional<TaskHandle> feedbackReturnTask;
  std::optional<uint64_t> returnedFeedbackRecordingID;
  std::optional<TaskHandle> returnedFeedbackCloseTask;
  bool feedbackOriginalReceivedFinal = false;
  std::shared_ptr<DictationFeedbackTrace> feedbackOriginalTrace;
  std::string feedbackOriginalText;
  std::optional<std::string> feedbackOriginalProviderUpdate;
  std::optional<std::string> feedbackOriginalRecoveryMessage;
  platform::Point feedbackMenuAnchor;
  platform::Point feedbackOriginalTranscriptAnchor;
  platform::Point feedbackOriginalCursor;
  platform::Rect feedbackOriginalPrimaryFrame;
  std::optional<std::string> spokenFeedbackGeneration;  // a UUID
  std::map<std::string, TaskHandle> feedbackDeliveryTasks;
  struct FeedbackSource {
    std::string id;  // a UUID
    std::string text;
    std::shared_ptr<DictationFeedbackTrace> trace;
  };
  std::optional<FeedbackSource> feedbackSource;
  bool feedbackAcceptanceWithoutMicrophone = false;
  const std::shared_ptr<GoogleSignInCoordinator> googleSignInCoordinator;
  const std::shared_ptr<DictationController> onboardingDictation;
  const std::shared_ptr<SystemOutputDucker> outputDucker;
  bool outputRecoveryReady = false;
  const std::shared_ptr<UserNoticeController> userNoticeController;
  const std::shared_ptr<NetworkQualityMessageController> networkQualityMessage;
  bool keepsRecoveryCapsuleVisible = false;
  const std::unique_ptr<MainActorWatchdog> mainActorWatchdog;
  const std::unique_ptr<CPUWatchdog> cpuWatchdog;
  std::shared_ptr<StandaloneMenuBarItem> statusItem;
  std::shared_ptr<HybridDetector> detector;
  std::optional<EditableDestination> destination;
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget;
  const std::shared_ptr<OpaqueIBeamPasteboardLease> opaqueIBeamPasteboardLease;
  DestinationSendPresentation pendingSubmissionPresentation = DestinationSendPresentation::hidden;
  std::optional<std::function<void()>> pendingWebAction;
  std::optional<SubmissionShortcut> pendingSubmissionShortcut;
  std::optional<std::string> pendingInsertionAttemptID;

  // Every assignment re-examines the idle account renewal and the update
  // admission (an insertion counts as activity and as busy work).
  const std::optional<TaskHandle>& pasteInsertionTask() const { return pasteInsertionTask_; }
  void setPasteInsertionTask(std::optional<TaskHandle> task);

  uint64_t interactionGeneration = 0;
  std::optional<TaskHandle> cursorMessageStationaryPresentationTask;
  std::optional<PendingCursorMessagePresentation> pendingCursorMessagePresentation;
  std::optional<PendingCursorMessagePresentation> activeCursorMessagePresentation;
  uint64_t cursorMessageStationarySequence = 0;
  std::optional<TaskHandle> preparationTask;
  std::optional<TaskHandle> activeSpaceChangeToken;
  uint64_t activeSpaceSequence = 0;
  std::optional<TaskHandle> activeApplicationChangeToken;
  uint64_t activeApplicationSequence = 0;
  std::optional<TaskHandle> fieldInputGlobalMonitor;
  std::optional<TaskHandle> fieldInputLocalMonitor;
  std::shared_ptr<MouseHoldActivation> developmentMouseHold;  // created on first use
  std::shared_ptr<AnticipatedSpeechPreparation> mouseSpeechAnticipation;     // first use
  std::shared_ptr<AnticipatedSpeechPreparation> firstTapSpeechAnticipation;  // first use
  std::shared_ptr<ActionHotkeyMonitor> actionHotkeyMonitor;
  std::shared_ptr<CursorMessagePreDispatchKeyDownObserver> fieldInputPreDispatchKeyDownObserver;
  std::shared_ptr<RawTrackpadMonitor> trackpadMonitor;
  uint64_t trackpadMonitorGeneration = 0;
  std::optional<TaskHandle> trackpadHealthTimeoutTask;
  std::optional<TaskHandle> trackpadWakeToken;
  std::optional<TaskHandle> trackpadRecoveryTask;
  int64_t trackpadRecoveryAttempt = 0;
  std::shared_ptr<ProductionFirstTapMicrophonePrewarmLease> productionFirstTapMicrophonePrewarm;
  GestureInteractionPhase gestureInteractionPhase = GestureInteractionPhase::hidden;
  uint64_t activationGeneration = 0;
  std::optional<TaskHandle> activationFocusTask;
  bool activationTargetFocusCommitted = false;
  std::optional<TaskHandle> destinationControlFocusTask;
  std::optional<TaskHandle> recordingOutsideInteractionTask;
  bool destinationReturnPresentationIsActive = false;
  std::optional<platform::Point> destinationReturnFieldControlCenter;
  std::optional<platform::Point> destinationReturnTranscriptAnchor;
  std::optional<TaskHandle> betaServiceInitializationTask;
  std::shared_ptr<PersistentDictationTransport> persistentDictationConnection;
  std::optional<platform::TimerHandle> accountRenewalTimer;
  std::shared_ptr<IdleAccountSessionRenewal> accountRenewal;
  std::optional<TaskHandle> googleSignInTask;
  std::optional<TaskHandle> recoveryStorageCleanupTask;
  std::shared_ptr<const ListeningCueSound> listeningCueSound;
  const std::shared_ptr<ListeningCuePreparation> listeningCuePreparation;
  std::shared_ptr<DictationLatencyTrace> pendingGestureLatency;
  bool userDiscardedRecording = false;
  std::optional<std::string> recoverableTranscript;
  std::optional<LastDictationRecoveryCandidate> lastDictationRecoveryCandidate;
  std::optional<LastDictationRecoveryCandidate> activeLastDictationRecoveryCandidate;
  std::optional<TaskHandle> lastDictationRecoveryExpiryTask;
  uint64_t lastDictationRecoveryGeneration = 0;
  const AppRuntimeMode runtimeMode;
  std::shared_ptr<ElectronHelperBridgeController> electronHelperBridge;
  bool onboardingSpeechHadSignal = false;
  bool onboardingSpeechDidLogSignal = false;
  int64_t onboardingSpeechPartialCharacters = 0;
  std::optional<std::string> onboardingSpeechAttemptID;
  std::optional<TaskHandle> onboardingSpeechTimeoutTask;
  bool onboardingPracticeActive = false;
  std::optional<std::string> onboardingPracticeFlowID;
  std::optional<OnboardingPracticeExercise> onboardingPracticeExercise;
  std::optional<OnboardingPracticeAttempt> onboardingPracticeAttempt;
  AccessibilityPermissionRecoveryState accessibilityPermissionRecoveryState;
  AccessibilitySupport::PermissionReadiness accessibilityPermissionReadiness =
      AccessibilitySupport::PermissionReadiness::notTrusted;
  std::optional<TaskHandle> accessibilityPermissionProbeTask;
  int64_t accessibilityPermissionProbeCount = 0;
  platform::MicrophoneAuthorizationStatus microphoneAuthorizationStatus;
  bool cursorRuntimeDeferredForOnboarding = false;
  bool cursorRuntimePreparedForOnboarding = false;
  bool cursorPresentationSuppressedForOnboarding = false;
  bool didObserveSuppressedOnboardingDetection = false;
  platform::ActivationPolicy idleActivationPolicy = platform::ActivationPolicy::accessory;
  const std::unique_ptr<CursorEngineOwnershipLock> cursorEngineLock;
  bool ownsCursorEngineLock = false;
  DevelopmentStreamingBubbleLabConfiguration developmentBubbleLabConfiguration;
  const std::shared_ptr<DevelopmentStreamingBubbleController> developmentTranscriptBubble;
  platform::Point productTranscriptAnchor;
  std::string productTranscriptTraceID = "none";
  bool productTranscriptSurfacePrepared = false;
  platform::Point productActivationCursor;
  DevelopmentTranscriptHistory productTranscriptHistory;
  LocalRecordingLog* transcriptHistoryStore = nullptr;
  std::string transcriptHistoryChannel;
  std::optional<TaskHandle> transcriptHistoryRestoreTask;
  bool productHistoryVisible = false;
  std::string productContinuationPrefix;
  std::string productCurrentProviderTranscript;
  FeedbackDictationSession productFeedbackDictationSession;
  std::shared_ptr<DictationFeedbackTrace> reportedDictationTrace;
  std::string reportedDictationVisibleText;
  const std::string localFeedbackReportID;  // a new UUID per process
  bool feedbackSubmissionInFlight = false;
  bool feedbackSubmissionTerminalPreservedOriginal = false;
  bool feedbackModeOwnedRecordingExit = false;
  FeedbackRecordingTransition feedbackRecordingTransition = FeedbackRecordingTransition::none;
  std::optional<DictationController::State> deferredFeedbackRecoveryState;
  std::optional<std::string> deferredFeedbackRecoveryMessage;
  bool deferredRecoveryBelongsToOriginal = false;
  bool feedbackSubmissionAcceptanceActive = false;
  DevelopmentBubbleCompletionAction productCompletionAction = DevelopmentBubbleCompletionAction::done;
  std::optional<CompletionPresentationObservation> completionPresentationObservation;
  std::optional<SpeechBubbleProcessingEvent> developmentLastProcessingEvent;
  std::function<void(LocalRecordingSource, int64_t, DictationController::State)>
      onDictationPresentationObservation;
  std::function<void(double)> onDictationVoiceObservation;
  TranscriptDestination verifiedTranscriptDestination = TranscriptDestination::prose;
  std::shared_ptr<DictationFeedbackTrace> localPausedOriginalTrace;
  std::map<std::string, std::shared_ptr<LocalRecordingTrace>> localDeliveryTraces;
  std::vector<MicrophoneInputDevice> microphoneDevices;
  std::optional<TaskHandle> microphoneCatalogTask;
  platform::WallTime microphoneCatalogUpdated = platform::WallTime::min();  // the distant past
  bool microphoneSelectionPending = false;
  std::optional<std::string> microphoneSelectionMessage;
  std::optional<std::string> previousOnboardingAttemptID;
  int64_t onboardingAttemptNumber = 0;

  // The onboarding deferral threshold of the stored onboarding version.
  static constexpr int64_t kCompletedOnboardingVersion = 8;
  static constexpr size_t kMinimumHelperTokenBytes = 32;

 private:
  struct Built;
  AppController(Arguments arguments, Built built);
  // Steps 17 and 18 of construction: callbacks that need the weak self.
  void wireTranscriptBubble();
  void acknowledgeVisibleProviderTranscript(const std::string& text);
  void feedbackDictationModeChanged(bool active);
  // The onboarding voice test's reactions to its controller.
  void onboardingStateChanged(DictationController::State state);
  void onboardingAudioLevel(double level);
  void onboardingPartialTranscript(const std::string& text);
  void onboardingTranscript(const std::string& text);
  void onboardingRecoveryAvailable(const std::string& message);
  void onboardingFailure(const std::string& message);
  // Launch pieces.
  void performOutputVolumeLaunchRecovery();
  void runControlledCrashReportingDiagnostic(bool isolated, bool analyticsSmoke);
  [[nodiscard]] bool acquireStandaloneCursorEngine();

  platform::SimulatedDesktop& desktop_;
  // The product dictation's view of the machine's network path (started once).
  std::shared_ptr<SystemNetworkPathObserver> systemNetworkPathObserver_;
  std::optional<TaskHandle> pasteInsertionTask_;
  bool launched_ = false;
  bool terminated_ = false;
};

}  // namespace rz
