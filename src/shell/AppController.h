#pragma once
// The application coordinator: the composition root that owns every
// long-lived object of the helper and the delegate of the application object.
// Construction builds everything and starts nothing; the launch callback
// brings the process from constructed to running in the order the launch
// policy sets (LaunchPolicy.h, over this coordinator's steps), and the
// termination callback puts back what the user expects to find (volume,
// clipboard, lock) before the last log line.
//
// The coordinator keeps no flow state of its own. Each flow (feedback,
// onboarding, trackpad activation, the cursor message, the microphone
// catalogue, the background services, the update hand-off, the parent app's
// link, ...) is a component with private state; the coordinator builds the components, hands
// each what it needs through its constructor, and wires their callbacks to
// the bubbles and dictation controllers. The dictation flow's components live
// in coordination/ and know nothing of this class.
//
// Time and the main thread come from the root (`Arguments`): nothing here
// reads the process's global clock, scheduler or loop.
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

#include "dictation/DictationControllerConfiguration.h"
#include "dictation/LaunchMicrophone.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/memory_release.h"
#include "shell/AppRuntimeMode.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

// What the coordinator holds by pointer, or names in a declaration only: a
// unit that reaches into a component includes that component's header.
namespace rz::platform {
class SimulatedDesktop;
}  // namespace rz::platform

namespace rz {

class AccountSignIn;
class ActivationTargets;
class BackgroundServices;
class BubbleController;
class CPUWatchdog;
class CompletedDictationActions;
class ContextObservation;
class CursorEngineOwner;
class CursorMessageApplicationPresentationStore;
class CursorMessageCapsuleController;
class CursorMessagePresentation;
class DestinationControl;
class DestinationControlGate;
class DevelopmentStreamingBubbleController;
class DiagnosticAudioArchive;
class Diagnostics;
class DictationController;
class DictationEnding;
class DictationFeedbackStore;
class DictationReactions;
class FeedbackFlow;
class FeedbackReporting;
class FloatingInterfaceRules;
class GestureActivation;
class GestureFlowState;
class GestureFocusCommitment;
class GestureObjects;
class InsertionFlow;
class InteractionReset;
class LastDictationRecovery;
class MainActorWatchdog;
class MicrophoneCatalogue;
class NetworkQualityMessageController;
class Onboarding;
class OutputVolumeRecovery;
class ParentAppLink;
class Permissions;
class PointerDestinations;
class RecordingDestinationReturn;
class SentryFeedbackSubmitting;
class SpeechBubbleOutlinePresentation;
class StatusMenu;
class SystemNetworkPathObserver;
class TargetPreparation;
class TargetTracking;
class TrackpadActivation;
class TrackpadGestureDecisions;
class TranscriptPresentation;
class TranscriptReviewing;
class TranscriptRewriteTransport;
class UpdateHandOff;
class UserNoticeController;
class VisibleFeedbackSubmission;
class WorkUnderWay;

class AppController final : public platform::ApplicationDelegate,
                            public std::enable_shared_from_this<AppController> {
  // A desktop of the controller's own when none was given; declared first so
  // that it outlives every member that reaches it.
  std::shared_ptr<platform::SimulatedDesktop> ownDesktop_;

 public:
  // ---- Construction ----------------------------------------------------------

  using SupplementalRecoveryFactory = DictationControllerConfiguration::SupplementalRecoveryFactory;
  using SpeechStreamPreparationFactory = DictationControllerConfiguration::SpeechStreamPreparationFactory;
  using CredentialProvider = std::function<std::optional<std::string>()>;
  using InterruptedBatchTranscribe = DictationControllerConfiguration::InterruptedBatchTranscribe;
  using LaunchMicrophonePreparationFactory = PreparedLaunchMicrophoneFactory;

  // The initializer's parameters; a default-constructed field takes the
  // initializer's default.
  struct Arguments {
    // Where the coordinator's time and main-thread work come from; both are
    // required (`make` refuses a coordinator without them), process-wide,
    // not owned, and handed to everything the coordinator builds. The
    // process passes the system's scheduler and the main loop; a test passes
    // its virtual time.
    platform::Scheduler* scheduler = nullptr;
    platform::TaskRunner* mainThread = nullptr;
    // Timers the main loop waits for itself, so that the main thread's
    // heartbeat is one wake-up of that thread; none: `scheduler`.
    platform::Scheduler* mainLoopTimers = nullptr;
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
    // Where freed memory goes back once a dictation is over and the helper
    // has been quiet a while.
    std::reference_wrapper<platform::FreedMemory> freedMemory = platform::FreedMemory::process();
  };

  // Builds the coordinator and wires its own objects to each other.
  static std::shared_ptr<AppController> make(Arguments arguments);
  ~AppController() override;
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The settings a dictation controller of each role is built with; the
  // product role's network tracker runs on `arguments.scheduler`.
  enum class DictationRole { product, spokenFeedback, onboardingVoiceTest };
  static DictationControllerConfiguration dictationSettings(DictationRole role,
                                                         const Arguments& arguments,
                                                         const DevelopmentStreamingBubbleLabConfiguration& start);

  // ---- Application delegate -----------------------------------------------
  void applicationDidFinishLaunching() override;
  void applicationWillTerminate() override;

  // ---- What the launch starts (the onboarding and tests start them too) -------
  void startCursorRuntime(const std::string& reason);
  // The transcript surface of the current recording, prepared once (by the
  // gesture, else at the recording's start): a fresh trace, the session's
  // transcript state back to the live page, the controls placed hidden and
  // the speech bubble listening at the transcript anchor.
  void beginProductTranscriptSurfaceIfNeeded();
  void configureCallbacks();

  // ---- The work an account renewal or an update restart waits for --------------
  const WorkUnderWay& workUnderWay() const { return *workUnderWay_; }

  // ---- What the coordinator built ----------------------------------------------
  // Objects shared by several flows; the coordinator owns them for the life
  // of the process.
  AppRuntimeMode runtimeMode() const { return runtimeMode_; }
  const std::shared_ptr<BubbleController>& bubble() const { return bubble_; }
  const std::shared_ptr<CursorMessageCapsuleController>& cursorMessageCapsule() const {
    return cursorMessageCapsule_;
  }
  const std::shared_ptr<DevelopmentStreamingBubbleController>& developmentTranscriptBubble() const {
    return developmentTranscriptBubble_;
  }
  const std::shared_ptr<DictationController>& dictation() const { return dictation_; }
  // The machine's path as the product dictation sees it (reports reach it
  // from the monitor's queue through the main loop).
  const SystemNetworkPathObserver& systemNetworkPathObserver() const { return *systemNetworkPathObserver_; }
  const std::shared_ptr<DictationController>& feedbackDictation() const;
  const std::shared_ptr<DictationController>& onboardingDictation() const;
  const std::shared_ptr<UserNoticeController>& userNoticeController() const { return userNoticeController_; }
  const std::shared_ptr<NetworkQualityMessageController>& networkQualityMessage() const {
    return networkQualityMessage_;
  }
  const MainActorWatchdog& mainActorWatchdog() const { return *mainActorWatchdog_; }
  const CPUWatchdog& cpuWatchdog() const { return *cpuWatchdog_; }
  // The standalone mode's status item and its menu (the launch makes the item).
  StatusMenu& statusMenu() const { return *statusMenu_; }
  platform::ActivationPolicy idleActivationPolicy() const { return idleActivationPolicy_; }

  // ---- The flows ---------------------------------------------------------------
  // Each flow's state is private to its component; these give the component
  // itself, for the flows that drive it and for tests.
  // Shell flows.
  // The parent app's link: its bridge (once the launch has started it), what
  // each web surface's state is read from and what each surface may ask.
  ParentAppLink& parentLink() const { return *parentLink_; }
  OutputVolumeRecovery& outputVolume() const { return *outputVolume_; }
  CursorEngineOwner& cursorEngine() const { return *cursorEngine_; }
  Permissions& permissions() const { return *permissions_; }
  Onboarding& onboarding() const { return *onboarding_; }
  MicrophoneCatalogue& microphones() const { return *microphones_; }
  AccountSignIn& accountSignIn() const { return *accountSignIn_; }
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
  // The reports the user gives about a dictation (the feedback mode's
  // report, the visible submission, the thumbs-down deliveries).
  FeedbackReporting& feedbackReporting() const { return *feedbackReporting_; }
  // The gesture objects and the destination control gate, over the flow
  // above (AppControllerDestinations.cpp).
  GestureObjects& gestureObjects() const { return *gestureObjects_; }
  DestinationControlGate& destinationGate() const { return *destinationGate_; }
  FloatingInterfaceRules& floatingInterface() const { return *floatingInterface_; }
  // The interaction reset, over the flow.
  InteractionReset& interactionReset() const { return *interactionReset_; }

 private:
  struct Built;
  AppController(Arguments arguments, Built built);
  // Steps 17 and 18 of construction: callbacks that need the weak self.
  void wireTranscriptBubble();
  // Builds the pointer destinations, gesture objects and destination gate
  // over the flow, and routes the bubble's destination controls through
  // the gate. The detector's ticks and time-outs and the delayed prewarm
  // run on `mainThreadTimers`: main-thread tasks that the main loop waits
  // for itself, not through a timer thread that then wakes the loop.
  void buildDestinationComponents(platform::Scheduler& mainThreadTimers);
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
  // The gesture activation over the coordinator's bubbles, dictation and
  // flow (called while constructing, after the members it reaches).
  std::unique_ptr<GestureActivation> buildGestureActivation();
  std::unique_ptr<TrackpadActivation> buildTrackpadActivation();
  std::unique_ptr<ActivationTargets> preparedActivationTargets() const;

  // Built objects, in construction order.
  platform::SimulatedDesktop& desktop_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  // The adapters each component reaches this coordinator through
  // (AppControllerHosts.h). Made before the first component and destroyed
  // after the last, so that no component outlives the adapter it calls.
  struct Hosts;
  class PermissionsFlowHost;
  class OnboardingFlowHost;
  class MicrophonesHost;
  class ServicesHost;
  class AccountHost;
  class TargetsHost;
  class HintHost;
  class ReturnHost;
  class ContextHost;
  class TrackpadHost;
  class GestureHost;
  class ControlHost;
  class LastDictationHost;
  class FeedbackHost;
  class FeedbackSubmissionHost;
  class ReactionsHost;
  class FloatingHost;
  class GateHost;
  class DecisionsHost;
  class ResetHost;
  class EndingHost;
  class PasteHost;
  class CompletedActionsHost;
  class ProductDictationObserver;
  class OnboardingDictationObserver;
  class ProductBubbleObserver;
  const std::unique_ptr<Hosts> hosts_;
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
  // Made by the launch; its steps, over the launch policy.
  class LaunchSteps;
  platform::ActivationPolicy idleActivationPolicy_ = platform::ActivationPolicy::accessory;

  // The flows. A component's callbacks into a sibling are called only while
  // the component runs, and the components are destroyed in reverse order,
  // so those declared first (the ones called) outlive those that call them.
  const std::unique_ptr<UpdateHandOff> updateHandOff_;
  const std::unique_ptr<OutputVolumeRecovery> outputVolume_;
  const std::unique_ptr<CursorEngineOwner> cursorEngine_;
  const std::shared_ptr<Permissions> permissions_;
  const std::unique_ptr<Onboarding> onboarding_;
  const std::shared_ptr<MicrophoneCatalogue> microphones_;
  const std::shared_ptr<BackgroundServices> backgroundServices_;
  const std::shared_ptr<AccountSignIn> accountSignIn_;
  const std::unique_ptr<TargetTracking> targets_;
  const std::unique_ptr<CursorMessagePresentation> cursorMessage_;
  const std::unique_ptr<RecordingDestinationReturn> destinationReturn_;
  const std::unique_ptr<ContextObservation> context_;
  const std::unique_ptr<TrackpadActivation> trackpad_;
  const std::unique_ptr<ActivationTargets> activationTargets_;
  const std::unique_ptr<GestureActivation> gestures_;
  const std::unique_ptr<DestinationControl> destinationControl_;
  const std::unique_ptr<InsertionFlow> insertion_;
  const std::unique_ptr<TranscriptPresentation> transcript_;
  const std::unique_ptr<LastDictationRecovery> lastDictation_;
  const std::unique_ptr<FeedbackReporting> feedbackReporting_;
  const std::unique_ptr<FeedbackFlow> feedback_;
  const std::unique_ptr<VisibleFeedbackSubmission> visibleFeedback_;
  const std::unique_ptr<FloatingInterfaceRules> floatingInterface_;
  const std::unique_ptr<DictationReactions> reactions_;
  const std::unique_ptr<StatusMenu> statusMenu_;
  const std::unique_ptr<WorkUnderWay> workUnderWay_;
  // The parent app's link, over the flows above; it goes before them.
  const std::shared_ptr<ParentAppLink> parentLink_;
  // A dictation's buffers (audio taps, frames, records, the draft's
  // history) are freed into the allocator's pools, which keep their pages:
  // how many stay resident depends on where the objects that live on
  // happened to land, and moved the idle helper's memory by hundreds of
  // kilobytes from one dictation to the next. Once a dictation is over and
  // nothing new began for a while, the free pages go back.
  const std::shared_ptr<platform::QuietMemoryRelease> dictationMemoryRelease_;
  // Built once the coordinator is shared (they hold the flow weakly);
  // declared last, so they go first.
  std::unique_ptr<TargetPreparation> targetPreparation_;
  std::shared_ptr<GestureFlowState> gestureFlow_;
  std::unique_ptr<PointerDestinations> pointerDestinations_;
  std::unique_ptr<GestureObjects> gestureObjects_;
  std::unique_ptr<DestinationControlGate> destinationGate_;
  std::unique_ptr<TrackpadGestureDecisions> trackpadDecisions_;
  std::unique_ptr<GestureFocusCommitment> focusCommitment_;
  std::unique_ptr<InteractionReset> interactionReset_;
  std::unique_ptr<DictationEnding> ending_;
  std::unique_ptr<CompletedDictationActions> completedActions_;

  bool launched_ = false;
  bool terminated_ = false;
};

}  // namespace rz
