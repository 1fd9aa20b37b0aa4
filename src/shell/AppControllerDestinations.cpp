// The coordinator's wiring of the pointer destinations, the gesture objects
// and the destination control gate: the flow they read is the coordinator's
// components, seen through one adapter that lives exactly as long as the
// coordinator does.

#include <unistd.h>

#include "accessibility/DestinationReturnFocusCoordinator.h"
#include "coordination/FeedbackFlow.h"
#include "coordination/GestureFlowState.h"
#include "coordination/GestureFocusCommitment.h"
#include "dictation/DictationProviderPreparation.h"
#include "foundation/Diagnostics.h"
#include "foundation/MainActorWatchdog.h"
#include "gestures/RawTrackpadMonitor.h"
#include "services/AppUpdateAdmission.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/audio_engine.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/MouseHoldRing.h"
#include "gestures/MouseHoldSessionTaps.h"
#include "platform/event_stream.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "bridge/ElectronHelperBridgeController.h"
#include "platform/secure_input.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/CursorMessageCapsuleController.h"
#include "ui/controls/CursorMessagePresentationMemory.h"

namespace rz {

namespace {

// Each answer is read from its component at the moment of the call, so a reader gets the current
// state and nothing here can go stale. The adapter holds plain references, so the components it is
// built over must stay alive for as long as anyone can lock or hold the shared flow.
class CoordinatorGestureFlow final : public GestureFlowState {
 public:
  // The target preparation is bound by reference as well, which is why buildDestinationComponents
  // has to create it before it creates this flow.
  CoordinatorGestureFlow(DictationController& dictation, TargetTracking& targets, GestureActivation& gestures,
                         ContextObservation& context, InsertionFlow& insertion, TargetPreparation& preparation)
      : dictation_(dictation),
        targets_(targets),
        gestures_(gestures),
        context_(context),
        insertion_(insertion),
        preparation_(preparation) {}

  DictationController::State dictationState() const override { return dictation_.state(); }
  bool cursorPresentationSuppressedForOnboarding() const override {
    return preparation_.cursorPresentationSuppressedForOnboarding();
  }
  bool secureEventInputEnabled() const override { return platform::secureEventInputEnabled(); }
  // Pending means that the optional task is present: it turns false once the insertion clears its
  // task, whatever the result of the paste was. activationFocusPending follows the same rule.
  bool pasteInsertionPending() const override { return insertion_.pasteInsertionTask().has_value(); }
  bool activationFocusPending() const override { return gestures_.activationFocusTask().has_value(); }
  uint64_t activeSpaceSequence() const override { return context_.activeSpaceSequence(); }
  uint64_t activeApplicationSequence() const override { return context_.activeApplicationSequence(); }
  uint64_t activationGeneration() const override { return gestures_.activationGeneration(); }
  bool activationTargetFocusCommitted() const override { return gestures_.activationTargetFocusCommitted(); }
  GestureInteractionPhase interactionPhase() const override { return gestures_.interactionPhase(); }
  std::optional<EditableDestination> destination() const override { return targets_.destination(); }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return targets_.opaqueIBeamTarget(); }
  void setDestinationActivationSelection(std::pair<int64_t, int64_t> range) override {
    targets_.setDestinationActivationSelection(range);
  }

  // The same resolution the recording's finishing gesture uses.
  std::optional<std::pair<EditableDestination, std::string>> developmentDoubleTapEditableDestination(
      platform::Point appKitPoint, platform::Point quartzPoint) override {
    return gestures_.editableDestinationUnderGesture(appKitPoint, quartzPoint);
  }
  bool activateMouseHold(platform::Point appKitPoint, platform::Point quartzPoint) override {
    return gestures_.activateMouseHold(appKitPoint, quartzPoint);
  }
  bool recordingGestureDestinationMatches(platform::Point quartzPoint) override {
    return gestures_.recordingGestureDestinationMatches(quartzPoint);
  }
  bool pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger) override {
    return gestures_.pasteUsingRecordingGesture(quartzPoint, trigger);
  }

  // An empty result means there is no generation to hand on. The cancel and preserve calls below
  // each name the generation they mean, so a caller has to keep the number it got here for as long
  // as it may still want to end or keep that preparation.
  std::optional<uint64_t> prepareForAnticipatedGesture() override {
    return dictation_.providerPreparation().prepareForAnticipatedGesture();
  }
  void cancelAnticipatedSpeechPreparation(uint64_t generation, const std::string& reason) override {
    dictation_.providerPreparation().cancelAnticipatedSpeechPreparation(generation, reason);
  }
  void preserveAnticipatedSpeechPreparation(uint64_t generation) override {
    dictation_.providerPreparation().preserveAnticipatedSpeechPreparation(generation);
  }
  // The question goes to the microphone route, while preparing and releasing go through the
  // dictation controller. Asking therefore starts nothing.
  bool hasPreparedMicrophoneInputForFirstTap() const override {
    return dictation_.microphoneRoute().hasPreparedFirstTap();
  }
  bool prepareMicrophoneInputForFirstTap() override { return dictation_.prepareMicrophoneInputForFirstTap(); }
  bool releaseFirstTapMicrophonePreparation(const std::string& reason) override {
    return dictation_.releaseFirstTapMicrophonePreparation(reason);
  }

 private:
  DictationController& dictation_;
  TargetTracking& targets_;
  GestureActivation& gestures_;
  ContextObservation& context_;
  InsertionFlow& insertion_;
  TargetPreparation& preparation_;
};

// The target preparation's view of the coordinator. Pieces whose owners have
// not arrived yet (the hint's dwell, the capsule's messages, the control
// bubble's practice flags) do nothing.
class CoordinatorTargetPreparation final : public TargetPreparation::Collaborators {
 public:
  // Only the coordinator is known at this point. The flow and the pointer destinations are still
  // missing, and attach has to supply them before a hover lease is published or an opaque target
  // is asked for, because pointers_ is null until then and is used without a check.
  explicit CoordinatorTargetPreparation(AppController& controller) : controller_(controller) {}
  // The flow a hover target reads and the destinations it asks, built
  // after this object.
  void attach(std::weak_ptr<GestureFlowState> flow, PointerDestinations& pointers) {
    // This second step breaks a cycle: the target preparation needs this object in its
    // constructor, and the flow needs the finished target preparation. The flow is kept weakly, so
    // this adapter does not prolong the life of an object that itself refers back to the
    // preparation.
    flow_ = std::move(flow);
    pointers_ = &pointers;
  }

  DictationController::State dictationState() const override { return dictation().state(); }
  // True for one configured provider and false for every other. The setting is read on each call,
  // so a change of provider takes effect at the next question.
  bool prewarmsWithoutDelay() const override {
    return dictation().configuredTranscriptionProvider() == DevelopmentTranscriptionProvider::speechStreamTranscribe;
  }
  void prepareForLikelyStart() override { dictation().providerPreparation().prepareForLikelyStart(); }
  void cancelProviderPreparation(const std::string& reason) override {
    dictation().providerPreparation().cancelPreparation(reason);
  }
  void releaseProviderPreparation(const std::string& reason) override {
    dictation().providerPreparation().releasePreparation(reason);
  }
  void adoptCursorIntentPreparation() override {
    dictation().providerPreparation().adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
  }
  void prepareAnalyzerForCursorIntent() override {
    dictation().providerPreparation().prepareAppleSpeechAnalyzerForCursorIntent();
  }
  bool audioEngineRunning() const override {
    // The route may have no engine yet, or none any more; that counts as not running.
    const auto& engine = dictation().microphoneRoute().engine();
    return engine && engine->isRunning();
  }

  GestureInteractionPhase interactionPhase() const override { return controller_.gestures().interactionPhase(); }
  void enterTargetPrepared() override {
    controller_.gestures().setInteractionPhase(GestureInteractionPhase::targetPrepared);
  }
  // Goes through the interaction reset rather than straight to the activation.
  // GestureHost::cancelCommittedActivation takes the same path, so a cancellation from the target
  // preparation and one from a gesture end in the same call.
  void cancelCommittedActivation(const std::string& reason) override {
    controller_.interactionReset().abandonCommittedActivation(reason);
  }
  bool activationFocusPending() const override { return controller_.gestures().activationFocusTask().has_value(); }
  bool pasteInsertionPending() const override { return controller_.insertion().pasteInsertionTask().has_value(); }
  void clearInteractionState() override { controller_.interactionReset().clearInteractionState(); }

  bool secureEventInputEnabled() const override { return platform::secureEventInputEnabled(); }
  void keyDownObservationLost(const std::string& reason) override {
    controller_.context().handlePreDispatchKeyDownObservationLoss(reason);
  }
  bool retireWaitingHint() override { return controller_.cursorMessage().retireWaiting(); }
  void scheduleHint(const std::optional<std::string>& bundleIdentifier, std::optional<int32_t> pid,
                    platform::Point pointer, const std::string& reason) override {
    controller_.cursorMessage().scheduleAfterStationaryDwell(CursorMessagePresentation::gestureHint(),
                                                             bundleIdentifier, pid, pointer, reason, true);
  }
  // A missing capsule or a capsule without a panel reads as not visible. capsuleIgnoresMouseEvents
  // answers false in the same cases, so false there does not prove that a panel exists and accepts
  // the mouse; ask for visibility as well.
  bool capsuleVisible() const override {
    const auto& capsule = controller_.cursorMessageCapsule();
    return capsule && capsule->panel() && capsule->panel()->isVisible();
  }
  bool capsuleIgnoresMouseEvents() const override {
    const auto& capsule = controller_.cursorMessageCapsule();
    return capsule && capsule->panel() && capsule->panel()->ignoresMouseEvents;
  }
  void keepHintBesidePointer(platform::Point pointer) override {
    CursorMessagePresenter::shared().moveVisibleMessages(pointer);
  }
  void presentOnboardingPractice(bool) override { controller_.bubble()->updateAppearance(); }
  void hideBubble() override { controller_.bubble()->hide(); }

  void revokeHoverLease() override {
    // Only the lease: a press the hold is already watching stays its own.
    if (const auto& hold = controller_.gestureObjects().createdMouseHold()) {
      // The hold comes from a factory and may not exist, in which case there is no lease to clear.
      // Asking for the created hold, not for developmentMouseHold as publishing does, keeps a mere
      // revocation from depending on one.
      hold->selectionClick().setLease(std::nullopt);
    }
  }
  void publishHoverLease(platform::Point screenPoint, int32_t processIdentifier, const AXElement& target) override {
    // The application and Space sequences are read at the moment of publishing and travel with the
    // hover target, which ties the lease to the context it was seen in. The application's number
    // goes first and the Space's second; keep that order, since both are plain counters and easily
    // swapped.
    auto& context = controller_.context();
    controller_.gestureObjects().developmentMouseHold().publishHover(
        screenPoint, processIdentifier,
        pointers_->hoverTarget(flow_, target, context.activeApplicationSequence(),
                                                      context.activeSpaceSequence()));
  }
  std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(platform::Point quartzPoint) override {
    return pointers_->opaqueIBeamDestination(quartzPoint);
  }

  int64_t onboardingVersion() const override {
    return TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  }
  bool onboardingPracticeActive() const override { return controller_.onboarding().practiceActive(); }
  bool runsAsHelper() const override { return controller_.runtimeMode() == AppRuntimeMode::electronHelper; }
  // Asked of the system on every call and not remembered. When the parent exits, this process is
  // given a new parent and the number changes, so a value stored at launch could later name a
  // process that is gone.
  int32_t parentProcessIdentifier() const override { return static_cast<int32_t>(::getppid()); }
  void startCursorRuntime(const std::string& reason) override { controller_.startCursorRuntime(reason); }

 private:
  // Dereferenced without a check, so the coordinator must hold its dictation controller before the
  // target preparation asks anything that passes through here.
  DictationController& dictation() const { return *controller_.dictation(); }

  AppController& controller_;
  std::weak_ptr<GestureFlowState> flow_;
  PointerDestinations* pointers_ = nullptr;
};

// Detection handling's state as the activation reads it: the target
// preparation, built after the activation; nothing asks before a gesture.
class PreparedActivationTargets final : public ActivationTargets {
 public:
  // Storing the controller rather than the preparation is deliberate in effect: there is no
  // preparation to bind when this object is built.
  explicit PreparedActivationTargets(const AppController& controller) : controller_(controller) {}
  std::optional<EditableDestination> destination() const override { return preparation().destination(); }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return preparation().opaqueIBeamTarget(); }
  uint64_t interactionGeneration() const override { return preparation().interactionGeneration(); }
  TranscriptDestination verifiedTranscriptDestination() const override {
    return preparation().verifiedTranscriptDestination();
  }
  void setDestination(std::optional<EditableDestination> destination) override {
    preparation().setDestination(std::move(destination));
  }
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) override {
    preparation().setOpaqueIBeamTarget(std::move(target));
  }
  void advanceInteractionGeneration() override { preparation().advanceInteractionGeneration(); }
  void resetPreparation() override { preparation().resetPreparation(); }

 private:
  // Looked up again on each call, so a read or a write reaches whatever preparation the
  // coordinator holds at that time. The adapter sees the controller as const, yet the preparation
  // it gets back is mutable, and the setters above change it.
  TargetPreparation& preparation() const { return controller_.targetPreparation(); }

  const AppController& controller_;
};

}  // namespace

// The caller owns the result, which keeps a reference to this coordinator and so must not outlive
// it. Creating it is possible before the target preparation exists, because the constructor
// touches nothing; calling its methods is not.
std::unique_ptr<ActivationTargets> AppController::preparedActivationTargets() const {
  return std::make_unique<PreparedActivationTargets>(*this);
}

// The callbacks reach members the coordinator owns and destroys after the
// activation; the pointer resolvers and the reset are built later and are
// read when a gesture arrives.
// The coordinator as a gesture activation reaches it. Owned by the
// coordinator and built before the activation; what it reaches is built
// later, and is only reached once a gesture arrives.
class AppController::GestureHost final : public GestureActivationHost {
 public:
  // Calls can arrive while some members are still absent. The pointer destinations, the focus
  // commitment, the target preparation and the transcript bubble are tested first, and their
  // absence gives an empty, neutral or do-nothing answer. Members dereferenced directly, such as
  // the ending, the insertion and the interaction reset, must exist by the first call that needs
  // them.
  explicit GestureHost(AppController& app) : app_(app) {}

  DictationController::State dictationState() override { return app_.dictation_->state(); }
  void startDictation(DictationAttempt attempt) override { app_.dictation_->start(std::move(attempt)); }

  void setActivityState(BubbleActivityState state) override { app_.bubble_->setActivityState(state); }
  void hideControlBubble() override { app_.bubble_->hide(); }
  void hideSpeechBubble() override {
    if (app_.developmentTranscriptBubble_) app_.developmentTranscriptBubble_->hide();
  }
  void showRecoveryOffer() override { app_.ending_->presentRecoveryOfferAgain(); }
  // Without a panel the bubble counts as not visible.
  bool controlBubbleVisible() override { return app_.bubble_->panel() && app_.bubble_->panel()->isVisible(); }
  void setSendActionSuppressed(bool suppressed) override { app_.bubble_->setSendActionSuppressed(suppressed); }
  // The parent app's own practice field keeps its send action out of the
  // way until the practice is over.
  bool sendSuppressedFor(const AXElement& element) override {
    // The element's process decides whether this is the parent's field. If the process cannot be
    // read, if this app does not run as the helper, or if the numbers differ, sending is not
    // suppressed. For example, an element of process 812 qualifies in helper mode when the parent
    // is 812, but not when the parent is 640.
    const auto pid = AccessibilitySupport::processIdentifier(app_.desktop_.accessibility(), element);
    if (!pid || app_.runtimeMode_ != AppRuntimeMode::electronHelper || *pid != static_cast<int32_t>(::getppid()))
      return false;
    // Either condition is enough: a stored version below the completed one, or a practice running
    // now. A user who finished onboarding earlier and starts a practice again is therefore still
    // covered by the second test.
    return TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey) <
               TaskTestRuntime::kCompletedOnboardingVersion ||
           app_.onboarding_->practiceActive();
  }
  void dropCursorMessage(bool recordsApplicationFamiliarity) override {
    // Cancelling the waiting presentation comes first, before the capsule is looked at, so a
    // message still in its dwell is dealt with even when nothing is on screen and neither branch
    // below applies.
    app_.cursorMessage_->cancelStationaryPresentation("gesture_activation_committed");
    auto& capsule = *app_.cursorMessageCapsule_;
    const auto& active = app_.cursorMessage_->active();
    // Dictating while the hint reveals shows the user knows the gesture: the
    // application is remembered without starting the cooldown.
    if (recordsApplicationFamiliarity && active &&
        capsule.lifecyclePhase() == CursorMessageCapsuleLifecyclePhase::revealing &&
        app_.cursorMessageApplicationPresentationStore_->recordApplicationFamiliarity(
            active->message, active->applicationBundleIdentifier, active->processIdentifier)) {
      // The identifier and the revealed count are taken before the message is cleared and the
      // capsule hidden. Reading them afterwards for the log line could find an empty message or a
      // count that has been reset.
      const std::string message = active->message.diagnosticID;
      const int revealed = capsule.revealedCharacterCount();
      app_.cursorMessage_->clearActive();
      capsule.hide(false);
      Diagnostics::shared().record("[CursorMessageCapsule] state=application_familiarity_committed message=" + message +
                                   " trigger=dictation_activation phase=revealing revealedCharacterCount=" +
                                   std::to_string(revealed) +
                                   " applicationReceiptRecorded=true globalCooldownStarted=false "
                                   "receiptRevision=application_inactivity_refresh_v5");
    } else if (const auto& panel = capsule.panel();
               panel && (panel->isVisible() || capsule.lifecyclePhase() != CursorMessageCapsuleLifecyclePhase::hidden)) {
      capsule.resetPresentation(true);
      panel->orderOut();
      app_.cursorMessage_->clearActive();
      Diagnostics::shared().recordWithRemoteReceipt(
          "[CursorMessageCapsule] state=hidden message=dictation_one_finger_double_tap "
          "reason=gesture_activation_committed");
    }
    // Runs after either branch and also when neither applied, so the observer is disarmed whether
    // or not a message was showing.
    if (const auto& observer = app_.context_->preDispatchKeyDownObserver()) observer->disarm();
  }
  void prepareTranscriptSurface(platform::Point cursor) override {
    // The transcript gets the cursor and its screen's visible frame first, because beginning the
    // surface takes no arguments and reads the cursor and anchor back from the transcript. The
    // control is suppressed in between, before the surface lays out the bubble's controls.
    app_.transcript_->prepareTranscriptSurface(cursor,
                                               visibleFrameContaining(app_.desktop_.screens().screens(), cursor));
    app_.bubble_->suppressDevelopmentControlDuringTranscriptStartup();
    app_.beginProductTranscriptSurfaceIfNeeded();
  }

  bool feedbackHoldsCoordinator() override { return app_.feedback_->holdsCoordinator(); }
  bool rejectDuringFeedbackSubmission() override {
    // True tells the caller that the activation was turned away, and only then is the notice
    // recorded. With no submission in the way the method returns false and leaves no notice.
    if (!app_.feedbackReporting_->rejectControlDuringSubmission("activation")) return false;
    app_.userNoticeController_->record("Finishing feedback\u2014try again in a moment.");
    return true;
  }
  bool insertionInFlight() override { return app_.insertion_->pasteInsertionTask().has_value(); }
  // The finishing gesture counts as a press of the control bubble's primary
  // button, through the same gate.
  bool pasteUsingRecordingGesture(platform::Point, GestureActivationTrigger) override {
    // The point and the trigger are not used, since the primary control acts on the destination
    // and not on where the gesture fell. The true says that the gesture was taken up; it does not
    // report a finished paste, because pressPrimaryControl returns nothing and the work runs in a
    // callback handed to the gate.
    app_.pressPrimaryControl();
    return true;
  }
  std::optional<EditableDestination> resolveEditable(platform::Point appKitPoint, platform::Point quartzPoint) override {
    // Before the pointer destinations are built, the answer is the same as for a point with no
    // field under it. The opaque resolver and editableDestinationUnderGesture do likewise.
    if (!app_.pointerDestinations_) return std::nullopt;
    return app_.pointerDestinations_->productDoubleTapEditableDestination(appKitPoint, quartzPoint);
  }
  std::optional<OpaqueIBeamTarget> resolveOpaque(platform::Point quartzPoint) override {
    if (!app_.pointerDestinations_) return std::nullopt;
    return app_.pointerDestinations_->opaqueIBeamDestination(quartzPoint);
  }
  void startGestureDictation(GestureActivationTrigger trigger) override {
    if (app_.focusCommitment_) app_.focusCommitment_->startGestureDictation(trigger);
  }
  void cancelCommittedActivation(const std::string& reason) override {
    app_.interactionReset_->abandonCommittedActivation(reason);
  }
  void playErrorSound(const std::string& reason) override { app_.ending_->playErrorSound(reason); }
  void prepareLastDictationRecovery(const AXElement& target) override { app_.lastDictation_->prepare(target); }
  void clearPendingSubmission() override { app_.insertion_->clearPendingSubmission(); }
  std::optional<OnboardingPracticeAttempt> onboardingPractice() override {
    const auto& onboarding = *app_.onboarding_;
    // All three must hold before the two optionals are dereferenced below. An active practice with
    // a flow ID but no exercise yet yields no attempt, not a half-filled one.
    if (!onboarding.practiceActive() || !onboarding.practiceFlowID() || !onboarding.practiceExercise()) {
      return std::nullopt;
    }
    return OnboardingPracticeAttempt{*onboarding.practiceFlowID(), *onboarding.practiceExercise()};
  }
  void recordNotice(const std::string& notice) override { app_.userNoticeController_->record(notice); }

  bool secureEventInputEnabled() override { return platform::secureEventInputEnabled(); }
  bool cursorPresentationSuppressedForOnboarding() override {
    // While there is no target preparation, nothing is suppressed. CoordinatorGestureFlow asks the
    // same question without this test because it is built over an existing preparation.
    return app_.targetPreparation_ && app_.targetPreparation_->cursorPresentationSuppressedForOnboarding();
  }
  bool feedbackRecordingOrSubmission() override {
    // Covers both stages of feedback: an original trace is held, or a submission is still in
    // flight. Testing one of them alone would miss the other stage.
    return app_.feedback_->originalTrace() != nullptr || app_.feedbackReporting_->submissionInFlight();
  }
  // The field under a gesture, with how it was found (a focused field
  // proves nothing about where the gesture landed, and says so).
  std::optional<std::pair<EditableDestination, std::string>> editableDestinationUnderGesture(
      platform::Point appKitPoint, platform::Point quartzPoint) override {
    if (!app_.pointerDestinations_) return std::nullopt;
    return app_.pointerDestinations_->gestureDestination(appKitPoint, quartzPoint, app_.targets_->destination());
  }
  bool transcriptHistoryShowsLivePage() override {
    // With no transcript bubble there is no expanded history either, so that case counts as the
    // live page.
    return !app_.developmentTranscriptBubble_ || !app_.developmentTranscriptBubble_->transcriptHistoryExpanded;
  }
  bool feedbackActiveInSession() override { return app_.feedback_->feedbackActiveInProductSession(); }

 private:
  AppController& app_;
};

// Must run before buildDestinationComponents, which dereferences both the activation and the host
// stored here in hosts_->gestures. It in turn needs activationTargets_ to be set, because the
// activation is given a reference to it.
std::unique_ptr<GestureActivation> AppController::buildGestureActivation() {
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows(), scheduler_.clock(), mainThread_};
  return std::make_unique<GestureActivation>(
      GestureActivation::Desktop{facilities, desktop_.windowInfoList(), scheduler_.clock()},
      *activationTargets_, AppUpdateAdmission::shared(),
      Hosts::keep(hosts_->gestures, std::make_unique<GestureHost>(*this)));
}

// The coordinator as the destination gate reaches it; it outlives the gate.
class AppController::GateHost final : public DestinationControlGateHost {
 public:
  explicit GateHost(AppController& app) : app_(app) {}
  DictationController::State dictationState() override { return app_.dictation_->state(); }
  // Read from the target tracking each time the gate asks, so a destination that changed between
  // two presses is seen as changed.
  std::optional<EditableDestination> destination() override { return app_.targets_->destination(); }
  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void playErrorSound(const std::string& reason) override { app_.ending_->playErrorSound(reason); }

 private:
  AppController& app_;
};

// The coordinator as the trackpad activation reaches it; it outlives the
// activation. The monitor's decisions reach the decisions component, which
// is built later and read when a decision arrives.
class AppController::TrackpadHost final : public TrackpadActivationHost {
 public:
  explicit TrackpadHost(AppController& app) : app_(app) {}
  std::shared_ptr<TrackpadTransportMonitor> makeMonitor() override {
    RawTrackpadMonitor::Options options;
    // The two callbacks capture the desktop and the clock by reference and not this host. What
    // they depend on is the coordinator's desktop and scheduler, which must outlive any monitor
    // that can still call them.
    options.backendFactory = [&desktop = app_.desktop_]() -> std::unique_ptr<TrackpadDeviceBackend> {
      return TrackpadMultitouchAPI::make(desktop.multitouch(), desktop.deviceRegistry());
    };
    options.captureContext = [&desktop = app_.desktop_, &clock = app_.scheduler_.clock()] {
      return RawTrackpadMonitor::captureGestureContext(desktop.accessibility(), desktop.windowInfoList(),
                                                       desktop.workspace(), clock);
    };
    return makeTrackpadTransportMonitor(
        RawTrackpadMonitor::create({1}, std::move(options), app_.scheduler_));
  }
  void handleEvent(const TrackpadTapEvent& event) override {
    // An event that arrives before the decisions component is built is dropped; it is not queued
    // for later.
    if (app_.trackpadDecisions_) app_.trackpadDecisions_->handleProductionTrackpadEvent(event);
  }
  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void refreshCapability() override {
    // The update admission is reconsidered whether or not a parent bridge exists. The bridge is
    // told afterwards, so by the time it refreshes, the admission has already been looked at
    // again.
    AppUpdateAdmission::shared().reevaluate();
    if (const auto& bridge = app_.parentLink_->bridge()) bridge->refreshAll("activationCapabilityChanged");
  }

 private:
  AppController& app_;
};

// The host is placed in hosts_->trackpad, apart from the activation, so the reference the
// activation receives does not depend on a temporary.
std::unique_ptr<TrackpadActivation> AppController::buildTrackpadActivation() {
  return std::make_unique<TrackpadActivation>(desktop_.workspace(), scheduler_, mainThread_,
                                              Hosts::keep(hosts_->trackpad, std::make_unique<TrackpadHost>(*this)));
}

// The coordinator as the trackpad recogniser's decisions reach it. Owned by
// the coordinator; it outlives the decisions.
class AppController::DecisionsHost final : public TrackpadGestureDecisionsHost {
 public:
  // Built last of the hosts here, over components that exist by then. Speech anticipation and the
  // microphone prewarm are separate begin and finish pairs, each with its own accepted flag, so
  // ending one leaves the other open.
  explicit DecisionsHost(AppController& app) : app_(app) {}
  bool dictationIdle() override { return app_.dictation_->state() == DictationController::State::idle; }
  bool recordingGestureDestinationMatches(platform::Point quartzPoint) override {
    return app_.gestures_->recordingGestureDestinationMatches(quartzPoint);
  }
  bool floatingInterfaceTakesTap(platform::Point appKitPoint, std::optional<int32_t> pid) override {
    return app_.floatingInterface_->handleOutsideInteraction("trackpad_tap", appKitPoint, 0, pid);
  }
  void resetRecognition() override {
    // The activation can be without a monitor, and then there is no recognition state to reset.
    if (app_.trackpad_->monitor()) app_.trackpad_->monitor()->resetRecognition();
  }
  void beginSpeechAnticipation(const std::string& trigger) override {
    app_.gestureObjects_->firstTapSpeechAnticipation().begin(trigger);
  }
  void finishSpeechAnticipation(bool accepted, const std::string& reason) override {
    app_.gestureObjects_->firstTapSpeechAnticipation().finish(accepted, reason);
  }
  void beginMicrophonePrewarm(int64_t fingerCount, int64_t durationMilliseconds) override {
    // Both numbers are narrowed from 64 to 32 bits. Finger counts fit easily, and a duration fits
    // up to 2147483647 milliseconds, nearly 25 days.
    app_.gestureObjects_->productionFirstTapMicrophonePrewarm().begin(static_cast<int>(fingerCount),
                                                                      static_cast<int>(durationMilliseconds));
  }
  void finishMicrophonePrewarm(bool accepted, const std::string& reason) override {
    app_.gestureObjects_->productionFirstTapMicrophonePrewarm().finish(accepted, reason);
  }
  void recordNotice(const std::string& text) override { app_.userNoticeController_->record(text); }
  void quarantineTransport(const std::string& scope, const std::string& reason) override {
    app_.trackpad_->quarantineAndRecoverTrackpadTransport(scope, reason);
  }
  void promoteTransport(const std::string& scope) override { app_.trackpad_->promoteTrackpadTransportToHealthy(scope); }
  bool activate(platform::Point appKitPoint, platform::Point quartzPoint, const TrackpadGestureContext& context,
                GestureActivationTrigger trigger) override {
    return app_.gestures_->activateProductionTrackpadDoubleTap(appKitPoint, quartzPoint, context, trigger);
  }

 private:
  AppController& app_;
};

// The order of the steps is fixed by references: preparation, then the flow over it, then the
// pointer destinations, then attach, then the gesture objects that take both. The dictation,
// targets, gestures, context, insertion, bubble and activation targets must already exist. Moving
// a step up would dereference a member that is still null.
void AppController::buildDestinationComponents(platform::Scheduler& mainThreadTimers) {
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows(), scheduler_.clock(), mainThread_};
  auto preparationCollaborators = std::make_unique<CoordinatorTargetPreparation>(*this);
  // The preparation runs on the timers passed in by the caller, while the other components built
  // here use scheduler_. Keep the two apart when adding a dependency.
  targetPreparation_ = std::make_unique<TargetPreparation>(
      TargetPreparation::Desktop{facilities, desktop_.windowInfoList(), desktop_.pointer(), detectorWorker_}, *targets_,
      *preparationCollaborators, mainThreadTimers, mainThread_);
  gestureFlow_ = std::make_shared<CoordinatorGestureFlow>(*dictation_, *targets_, *gestures_, *context_,
                                                          *insertion_, *targetPreparation_);
  pointerDestinations_ = std::make_unique<PointerDestinations>(
      PointerDestinations::Desktop{facilities, desktop_.windowInfoList(), desktop_.pointer(), desktop_.events(),
                                   scheduler_, mainThread_});
  // Until this call the collaborators have neither flow nor pointer destinations, so it follows
  // directly on the creation of both and comes before anything that could publish a hover lease.
  preparationCollaborators->attach(gestureFlow_, *pointerDestinations_);
  // The preparation already holds a reference to this object. Moving the unique_ptr hands over
  // ownership without moving the object, so that reference stays valid, whereas letting the local
  // pointer expire would leave it dangling.
  hosts_->preparation = std::move(preparationCollaborators);
  gestureObjects_ = std::make_unique<GestureObjects>(facilities, gestureFlow_, *pointerDestinations_,
                                                     scheduler_, mainThread_);
  // The hold watches the session's stream; a change of Space or of the front
  // application reaches it from the desktop.
  gestureObjects_->setMouseHoldFactory([this] {
    auto& stream = desktop_.sessionEvents();
    auto inputs = MouseHoldSessionInputs::over(stream, desktop_.deviceRegistry(), mainThread_);
    // The progress ring in a panel of the desktop's, drawn on its screen.
    auto presentation = std::make_shared<MouseHoldRingPresenter>(desktop_.screens(), desktop_.panels());
    auto hold = std::make_shared<MouseHoldActivation>(scheduler_, mainThread_,
                                                      std::move(presentation),
                                                      inputs.identifySource, inputs.sampleInput,
                                                      std::function<bool(uint64_t)>{}, inputs.eventTap,
                                                      inputs.selectionTap);
    // The stream's observers hold the hold weakly. A strong pointer would keep it alive for as
    // long as the stream keeps its observers; this way a notification after its end finds nothing
    // to lock and does nothing.
    std::weak_ptr<MouseHoldActivation> weak = hold;
    stream.addActiveSpaceObserver([weak] {
      if (auto held = weak.lock()) held->invalidateContext(false);
    });
    // The process number is ignored, since any change of front application invalidates the
    // context. The flag tells the causes apart: true for the application, false for the Space.
    stream.addFrontmostApplicationObserver([weak](int32_t) {
      if (auto held = weak.lock()) held->invalidateContext(true);
    });
    return hold;
  });

  // The last entry is a function, so the bundle's dictionary is read when it is asked for and not
  // while the components are being built. The gate's focus return and the commitment below share
  // these same facilities.
  const FocusFacilities focus{facilities, desktop_.events(), desktop_.pointer(), scheduler_,
                              [] { return platform::Bundle::main().infoDictionary(); }};
  // The gate and its callbacks die with the coordinator, before the
  // components they reach.
  destinationGate_ = std::make_unique<DestinationControlGate>(
      DestinationControlGate::Dependencies{facilities, bubble_, DestinationControlGate::liveFocusReturn(focus)},
      Hosts::keep(hosts_->gate, std::make_unique<GateHost>(*this)));

  // The commitment reports to the coordinator as the activation does.
  focusCommitment_ =
      std::make_unique<GestureFocusCommitment>(focus, *activationTargets_, *gestures_, AppUpdateAdmission::shared(),
                                               *hosts_->gestures, scheduler_.clock());

  buildDictationEnding();
  buildCompletedActions();

  // Assigned at the end on purpose of order: TrackpadHost drops events while this pointer is null,
  // so no trackpad decision can reach the gesture objects, the gate or the commitment before they
  // exist.
  trackpadDecisions_ = std::make_unique<TrackpadGestureDecisions>(
      desktop_.screens(), Hosts::keep(hosts_->decisions, std::make_unique<DecisionsHost>(*this)));
}

// --- The control bubble's actions ------------------------------------------------

void AppController::ProductBubbleObserver::trace(AppController& app, const char* action) const {
  // Without an open feedback trace the action goes unrecorded. Callers trace before they go
  // through the gate, so the entry shows that the user pressed, not that the action was carried
  // out.
  if (auto trace = app.dictation_->feedbackTrace()) trace->append("user_action", {{"action", action}});
}

void AppController::ProductBubbleObserver::throughGate(DestinationControlGate::Intent intent,
                                                       std::function<void(AppController&)> body) const {
  // With no coordinator to reach, the click is dropped here. History navigation relies on this
  // test, as it makes none of its own.
  auto self = wiredApp();
  if (!self) return;
  // The gate belongs to the coordinator, so a callback that owned the coordinator could keep both
  // alive if the gate held on to it. The weak pointer is locked again when the callback runs,
  // which also keeps the coordinator alive until the body returns.
  std::weak_ptr<AppController> weak = app_;
  self->destinationGate_->perform(intent, [weak, body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

void AppController::ProductBubbleObserver::primaryClicked() {
  auto self = wiredApp();
  if (!self) return;
  trace(*self, "add");
  // Shares its path with the finishing gesture, which calls pressPrimaryControl through
  // GestureHost. The trace entry is made above and not in there, so a gesture does not leave an
  // "add" click in the feedback trace.
  self->pressPrimaryControl();
}

void AppController::ProductBubbleObserver::sendRequested(SubmissionShortcut shortcut) {
  auto self = wiredApp();
  if (!self) return;
  trace(*self, "send");
  // The shortcut is copied into the callback, because this call may have returned by the time the
  // gate runs it.
  throughGate(DestinationControlGate::Intent::send,
              [shortcut](AppController& app) { app.destinationControl_->sendBubbleClicked(shortcut); });
}

void AppController::ProductBubbleObserver::discardRequested() {
  auto self = wiredApp();
  if (!self) return;
  trace(*self, "close");
  throughGate(DestinationControlGate::Intent::close,
              [](AppController& app) { app.destinationControl_->discardBubbleClicked(); });
}

void AppController::ProductBubbleObserver::historyBackRequested() {
  // Older and newer pages pass the gate as different intents, so it can tell the directions apart.
  // Neither is written to the feedback trace, unlike add, send and close.
  throughGate(DestinationControlGate::Intent::historyOlder, [](AppController& app) {
    app.completedActions_->navigateProductTranscriptHistory(DevelopmentTranscriptHistoryNavigationDirection::older);
  });
}

void AppController::ProductBubbleObserver::historyForwardRequested() {
  throughGate(DestinationControlGate::Intent::historyNewer, [](AppController& app) {
    app.completedActions_->navigateProductTranscriptHistory(DevelopmentTranscriptHistoryNavigationDirection::newer);
  });
}

void AppController::pressPrimaryControl() {
  // Works only while a shared_ptr owns the coordinator. Otherwise the weak pointer is empty, the
  // lock in the callback fails and the press has no effect.
  std::weak_ptr<AppController> weak = weak_from_this();
  destinationGate_->perform(DestinationControlGate::Intent::add, [weak] {
    if (auto self = weak.lock()) self->destinationControl_->bubbleClicked();
  });
}

void AppController::beginProductTranscriptSurfaceIfNeeded() {
  // Named for the stall report: the surface's layout and first render are
  // main-thread work.
  MainActorOperation::measure("startup_presentation", [this] {
    // The claim has to come before any other step. When it is refused, for instance because the
    // surface was already claimed, nothing below runs, so a repeated call cannot reset the
    // feedback session or leave the history in the middle of a recording.
    if (!transcript_->claimTranscriptSurface()) return;
    // A new recording starts on the live page, with nothing continued and no
    // feedback carried over from an earlier one.
    transcript_->leaveHistory();
    feedback_->resetProductSession();
    feedback_->setModeOwnedRecordingExit(false);
    feedback_->setRecordingTransition(FeedbackFlow::RecordingTransition::none);
    // Refreshed after the history and feedback state have been cleared, so that what is shown
    // reflects the new recording and not the page left behind.
    transcript_->refreshHistoryPresentation();
    // The controls are laid out for the recording before they show: the
    // primary control keeps clear of the side the transcript is read on.
    transcript_->applyReadingRail();
    const platform::Point cursor = transcript_->activationCursor();
    std::optional<platform::Rect> primaryFrame;
    // If no screen contains the cursor, the controls are not placed and primaryFrame stays empty.
    // The speech bubble still begins, only without a frame to attach to.
    if (const auto screen = screenContaining(desktop_.screens().screens(), cursor)) {
      primaryFrame = bubble_->placement().prepareDevelopmentDictationControls(cursor, transcript_->transcriptAnchor(),
                                                                              screen->visibleFrame);
    }
    transcript_->beginSpeechBubble(primaryFrame);
    const auto& panel = bubble_->panel();
    // The receipt describes the result of the steps above, so it comes after them. A missing panel
    // counts as hidden: with no panel and no screen under the cursor it reads controlsHidden=true
    // attached=false.
    Diagnostics::shared().recordWithRemoteReceipt(
        std::string("[TranscriptSurface] phase=surface_prepared channel=production controlsHidden=") +
        (panel && panel->isVisible() ? "false" : "true") + " attached=" + (primaryFrame ? "true" : "false"));
  });
}

}  // namespace rz
