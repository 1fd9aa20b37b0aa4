// The coordinator's wiring of the pointer destinations, the gesture objects
// and the destination control gate: the flow they read is the coordinator's
// components, seen through one adapter that lives exactly as long as the
// coordinator does.

#include <unistd.h>

#include "accessibility/DestinationReturnFocusCoordinator.h"
#include "coordination/GestureFlowState.h"
#include "coordination/GestureFocusCommitment.h"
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
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

class CoordinatorGestureFlow final : public GestureFlowState {
 public:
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

  std::optional<uint64_t> prepareForAnticipatedGesture() override { return dictation_.prepareForAnticipatedGesture(); }
  void cancelAnticipatedSpeechPreparation(uint64_t generation, const std::string& reason) override {
    dictation_.cancelAnticipatedSpeechPreparation(generation, reason);
  }
  void preserveAnticipatedSpeechPreparation(uint64_t generation) override {
    dictation_.preserveAnticipatedSpeechPreparation(generation);
  }
  bool hasPreparedMicrophoneInputForFirstTap() const override {
    return dictation_.hasPreparedMicrophoneInputForFirstTap();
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
  explicit CoordinatorTargetPreparation(AppController& controller) : controller_(controller) {}
  // The flow a hover target reads, built after this object.
  void attach(std::weak_ptr<GestureFlowState> flow) { flow_ = std::move(flow); }

  DictationController::State dictationState() const override { return dictation().state(); }
  bool prewarmsWithoutDelay() const override {
    return dictation().configuredTranscriptionProvider() == DevelopmentTranscriptionProvider::speechStreamTranscribe;
  }
  void prepareForLikelyStart() override { dictation().prepareForLikelyStart(); }
  void cancelProviderPreparation(const std::string& reason) override { dictation().cancelPreparation(reason); }
  void releaseProviderPreparation(const std::string& reason) override { dictation().releasePreparation(reason); }
  void adoptCursorIntentPreparation() override {
    dictation().adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
  }
  void prepareAnalyzerForCursorIntent() override { dictation().prepareAppleSpeechAnalyzerForCursorIntent(); }
  bool audioEngineRunning() const override {
    const auto& engine = dictation().audioEngine();
    return engine && engine->isRunning();
  }

  GestureInteractionPhase interactionPhase() const override { return controller_.gestures().interactionPhase(); }
  void enterTargetPrepared() override {
    controller_.gestures().setInteractionPhase(GestureInteractionPhase::targetPrepared);
  }
  void cancelCommittedActivation(const std::string&) override {
    controller_.interactionReset().clearInteractionState();
  }
  bool activationFocusPending() const override { return controller_.gestures().activationFocusTask().has_value(); }
  bool pasteInsertionPending() const override { return controller_.insertion().pasteInsertionTask().has_value(); }
  void clearInteractionState() override { controller_.interactionReset().clearInteractionState(); }

  bool secureEventInputEnabled() const override { return platform::secureEventInputEnabled(); }
  void keyDownObservationLost(const std::string& reason) override {
    controller_.context().handlePreDispatchKeyDownObservationLoss(reason);
  }
  bool retireWaitingHint() override { return false; }
  void scheduleHint(const std::optional<std::string>&, std::optional<int32_t>, platform::Point,
                    const std::string&) override {}
  bool capsuleVisible() const override {
    const auto& capsule = controller_.cursorMessageCapsule();
    return capsule && capsule->panel() && capsule->panel()->isVisible();
  }
  bool capsuleIgnoresMouseEvents() const override {
    const auto& capsule = controller_.cursorMessageCapsule();
    return capsule && capsule->panel() && capsule->panel()->ignoresMouseEvents;
  }
  void keepHintBesidePointer(platform::Point) override {}
  void presentOnboardingPractice(bool) override { controller_.bubble()->updateAppearance(); }
  void hideBubble() override { controller_.bubble()->hide(); }

  void revokeHoverLease() override {
    // Only the lease: a press the hold is already watching stays its own.
    if (const auto& hold = controller_.gestureObjects().createdMouseHold()) {
      hold->selectionClick().setLease(std::nullopt);
    }
  }
  void publishHoverLease(platform::Point screenPoint, int32_t processIdentifier, const AXElement& target) override {
    auto& context = controller_.context();
    controller_.gestureObjects().developmentMouseHold().publishHover(
        screenPoint, processIdentifier,
        controller_.pointerDestinations().hoverTarget(flow_, target, context.activeApplicationSequence(),
                                                      context.activeSpaceSequence()));
  }
  std::optional<OpaqueIBeamTarget> opaqueIBeamDestination(platform::Point quartzPoint) override {
    return controller_.pointerDestinations().opaqueIBeamDestination(quartzPoint);
  }

  int64_t onboardingVersion() const override {
    return TaskTestRuntime::defaults().integer(TaskTestRuntime::kOnboardingVersionKey);
  }
  bool onboardingPracticeActive() const override { return controller_.onboarding().practiceActive(); }
  bool runsAsHelper() const override { return controller_.runtimeMode() == AppRuntimeMode::electronHelper; }
  int32_t parentProcessIdentifier() const override { return static_cast<int32_t>(::getppid()); }
  void startCursorRuntime(const std::string& reason) override { controller_.startCursorRuntime(reason); }

 private:
  DictationController& dictation() const { return *controller_.dictation(); }

  AppController& controller_;
  std::weak_ptr<GestureFlowState> flow_;
};

// Detection handling's state as the activation reads it: the target
// preparation, built after the activation; nothing asks before a gesture.
class PreparedActivationTargets final : public ActivationTargets {
 public:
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
  TargetPreparation& preparation() const { return controller_.targetPreparation(); }

  const AppController& controller_;
};

}  // namespace

std::unique_ptr<ActivationTargets> AppController::preparedActivationTargets() const {
  return std::make_unique<PreparedActivationTargets>(*this);
}

// The callbacks reach members the coordinator owns and destroys after the
// activation; the pointer resolvers and the reset are built later and are
// read when a gesture arrives.
std::unique_ptr<GestureActivation> AppController::buildGestureActivation() {
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows()};
  GestureActivation::Dictation dictation{
      [this] { return dictation_->state(); },
      [this](double requestedAt, const std::string& startupID, std::shared_ptr<DictationLatencyTrace> trace,
             TranscriptDestination destination) {
        dictation_->toggle(requestedAt, startupID, std::move(trace), destination);
      }};
  GestureActivation::Presentation presentation;
  presentation.setActivityState = [this](BubbleActivityState state) { bubble_->setActivityState(state); };
  presentation.hideControlBubble = [this] { bubble_->hide(); };
  presentation.hideSpeechBubble = [this] {
    if (developmentTranscriptBubble_) developmentTranscriptBubble_->hide();
  };
  presentation.controlBubbleVisible = [this] { return bubble_->panel() && bubble_->panel()->isVisible(); };
  presentation.prepareTranscriptSurface = [this](platform::Point anchor) {
    transcript_->prepareTranscriptSurface(anchor);
  };
  GestureActivation::Flow flow;
  flow.feedbackHoldsCoordinator = [this] {
    return feedback_->originalTrace() != nullptr || feedback_->spokenFeedbackGeneration().has_value();
  };
  flow.insertionInFlight = [this] { return insertion_->pasteInsertionTask().has_value(); };
  flow.resolveEditable = [this](platform::Point appKitPoint, platform::Point quartzPoint) {
    return pointerDestinations_ ? pointerDestinations_->productDoubleTapEditableDestination(appKitPoint, quartzPoint)
                                : std::nullopt;
  };
  // The field under a gesture, with how it was found (a focused field
  // proves nothing about where the gesture landed, and says so).
  flow.editableDestinationUnderGesture =
      [this](platform::Point appKitPoint,
             platform::Point quartzPoint) -> std::optional<std::pair<EditableDestination, std::string>> {
    if (!pointerDestinations_) return std::nullopt;
    return pointerDestinations_->gestureDestination(appKitPoint, quartzPoint, targets_->destination());
  };
  flow.transcriptHistoryShowsLivePage = [this] {
    return !developmentTranscriptBubble_ || !developmentTranscriptBubble_->transcriptHistoryExpanded;
  };
  // The finishing gesture counts as a press of the control bubble's
  // primary button, through the same gate.
  flow.pasteUsingRecordingGesture = [this](platform::Point, GestureActivationTrigger) {
    pressPrimaryControl();
    return true;
  };
  flow.resolveOpaque = [this](platform::Point quartzPoint) {
    return pointerDestinations_ ? pointerDestinations_->opaqueIBeamDestination(quartzPoint) : std::nullopt;
  };
  flow.cancelCommittedActivation = [this](const std::string&) {
    if (interactionReset_) interactionReset_->clearInteractionState();
  };
  flow.playErrorSound = [this](const std::string& reason) { reactions_->playErrorSound(reason); };
  flow.prepareLastDictationRecovery = [this](const AXElement& target) { lastDictation_->prepare(target); };
  flow.startGestureDictation = [this](GestureActivationTrigger trigger) {
    if (focusCommitment_) focusCommitment_->startGestureDictation(trigger);
  };
  flow.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  flow.onboardingPractice = [this]() -> std::optional<OnboardingPracticeAttempt> {
    if (!onboarding_->practiceActive() || !onboarding_->practiceFlowID() || !onboarding_->practiceExercise()) {
      return std::nullopt;
    }
    return OnboardingPracticeAttempt{*onboarding_->practiceFlowID(), *onboarding_->practiceExercise()};
  };
  return std::make_unique<GestureActivation>(
      GestureActivation::Desktop{facilities, desktop_.windowInfoList(), platform::Runtime::clock()},
      *activationTargets_, AppUpdateAdmission::shared(), std::move(dictation), std::move(presentation),
      std::move(flow));
}

// The monitor's decisions reach the decisions component, which is built
// later and read when a decision arrives.
std::unique_ptr<TrackpadActivation> AppController::buildTrackpadActivation() {
  TrackpadActivation::Collaborators collaborators;
  collaborators.makeMonitor = [this]() -> std::shared_ptr<TrackpadTransportMonitor> {
    RawTrackpadMonitor::Options options;
    options.backendFactory = [this]() -> std::unique_ptr<TrackpadDeviceBackend> {
      return TrackpadMultitouchAPI::make(desktop_.multitouch(), desktop_.deviceRegistry());
    };
    options.captureContext = [this] {
      return RawTrackpadMonitor::captureGestureContext(desktop_.accessibility(), desktop_.windowInfoList(),
                                                       desktop_.workspace());
    };
    return makeTrackpadTransportMonitor(RawTrackpadMonitor::create({1}, std::move(options)));
  };
  collaborators.handleEvent = [this](const TrackpadTapEvent& event) {
    if (trackpadDecisions_) trackpadDecisions_->handleProductionTrackpadEvent(event);
  };
  collaborators.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  collaborators.refreshCapability = [this] {
    AppUpdateAdmission::shared().reevaluate();
    if (electronHelperBridge_) electronHelperBridge_->refreshAll("activationCapabilityChanged");
  };
  return std::make_unique<TrackpadActivation>(desktop_.workspace(), platform::MainLoop::shared(),
                                              std::move(collaborators));
}

void AppController::buildDestinationComponents() {
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows()};
  auto preparationCollaborators = std::make_unique<CoordinatorTargetPreparation>(*this);
  targetPreparation_ = std::make_unique<TargetPreparation>(
      TargetPreparation::Desktop{facilities, desktop_.windowInfoList(), desktop_.pointer(), detectorWorker_}, *targets_,
      *preparationCollaborators);
  gestureFlow_ = std::make_shared<CoordinatorGestureFlow>(*dictation_, *targets_, *gestures_, *context_,
                                                          *insertion_, *targetPreparation_);
  preparationCollaborators->attach(gestureFlow_);
  preparationCollaborators_ = std::move(preparationCollaborators);
  pointerDestinations_ = std::make_unique<PointerDestinations>(
      PointerDestinations::Desktop{facilities, desktop_.windowInfoList(), desktop_.pointer(), desktop_.events()});
  gestureObjects_ = std::make_unique<GestureObjects>(facilities, gestureFlow_, *pointerDestinations_);
  // The hold watches the session's stream; a change of Space or of the front
  // application reaches it from the desktop.
  gestureObjects_->setMouseHoldFactory([this] {
    auto& stream = desktop_.sessionEvents();
    auto inputs = MouseHoldSessionInputs::over(stream, desktop_.deviceRegistry());
    // The progress ring in a panel of the desktop's, drawn on its screen.
    auto presentation = std::make_shared<MouseHoldRingPresenter>(desktop_.screens(), desktop_.panels());
    auto hold = std::make_shared<MouseHoldActivation>(std::move(presentation), inputs.identifySource,
                                                      inputs.sampleInput, std::function<bool(uint64_t)>{},
                                                      inputs.eventTap, inputs.selectionTap);
    std::weak_ptr<MouseHoldActivation> weak = hold;
    stream.addActiveSpaceObserver([weak] {
      if (auto held = weak.lock()) held->invalidateContext(false);
    });
    stream.addFrontmostApplicationObserver([weak](int32_t) {
      if (auto held = weak.lock()) held->invalidateContext(true);
    });
    return hold;
  });

  const FocusFacilities focus{facilities, desktop_.events(), desktop_.pointer(),
                              [] { return platform::Bundle::main().infoDictionary(); }};
  // The gate and its callbacks die with the coordinator, before the
  // components they reach.
  destinationGate_ = std::make_unique<DestinationControlGate>(DestinationControlGate::Dependencies{
      facilities,
      bubble_,
      [this] { return dictation_->state(); },
      [this] { return targets_->destination(); },
      DestinationControlGate::liveFocusReturn(focus),
      [this](const std::string& text) { userNoticeController_->record(text); },
      [this](const std::string& reason) { reactions_->playErrorSound(reason); },
  });

  focusCommitment_ = std::make_unique<GestureFocusCommitment>(
      focus, *activationTargets_, *gestures_, AppUpdateAdmission::shared(),
      GestureFocusCommitment::Collaborators{
          [this](BubbleActivityState state) { bubble_->setActivityState(state); },
          [this](const std::string&) {
            if (interactionReset_) interactionReset_->clearInteractionState();
          },
          [this](const std::string& reason) { reactions_->playErrorSound(reason); }});

  buildDictationEnding();

  TrackpadGestureDecisions::Collaborators decisions;
  decisions.dictationIdle = [this] { return dictation_->state() == DictationController::State::idle; };
  decisions.recordingGestureDestinationMatches = [this](platform::Point quartzPoint) {
    return gestures_->recordingGestureDestinationMatches(quartzPoint);
  };
  decisions.floatingInterfaceTakesTap = [this](platform::Point appKitPoint, std::optional<int32_t> pid) {
    return floatingInterface_->handleOutsideInteraction("trackpad_tap", appKitPoint, 0, pid);
  };
  decisions.resetRecognition = [this] {
    if (trackpad_->monitor()) trackpad_->monitor()->resetRecognition();
  };
  decisions.beginSpeechAnticipation = [this](const std::string& trigger) {
    gestureObjects_->firstTapSpeechAnticipation().begin(trigger);
  };
  decisions.finishSpeechAnticipation = [this](bool accepted, const std::string& reason) {
    gestureObjects_->firstTapSpeechAnticipation().finish(accepted, reason);
  };
  decisions.beginMicrophonePrewarm = [this](int64_t fingerCount, int64_t durationMilliseconds) {
    gestureObjects_->productionFirstTapMicrophonePrewarm().begin(static_cast<int>(fingerCount),
                                                                 static_cast<int>(durationMilliseconds));
  };
  decisions.finishMicrophonePrewarm = [this](bool accepted, const std::string& reason) {
    gestureObjects_->productionFirstTapMicrophonePrewarm().finish(accepted, reason);
  };
  decisions.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
  decisions.quarantineTransport = [this](const std::string& scope, const std::string& reason) {
    trackpad_->quarantineAndRecoverTrackpadTransport(scope, reason);
  };
  decisions.promoteTransport = [this](const std::string& scope) {
    trackpad_->promoteTrackpadTransportToHealthy(scope);
  };
  decisions.activate = [this](platform::Point appKitPoint, platform::Point quartzPoint,
                              const TrackpadGestureContext& context, GestureActivationTrigger trigger) {
    return gestures_->activateProductionTrackpadDoubleTap(appKitPoint, quartzPoint, context, trigger);
  };
  trackpadDecisions_ = std::make_unique<TrackpadGestureDecisions>(desktop_.screens(), std::move(decisions));
}

void AppController::wireDestinationControls() {
  using Intent = DestinationControlGate::Intent;
  std::weak_ptr<AppController> weak = weak_from_this();
  // The control's action, run through the gate only while the coordinator
  // still exists.
  auto through = [weak](Intent intent, auto body) {
    return [weak, intent, body](auto... arguments) {
      auto self = weak.lock();
      if (!self) return;
      self->destinationGate_->perform(intent, [weak, body, arguments...] {
        if (auto self = weak.lock()) body(*self->destinationControl_, arguments...);
      });
    };
  };
  bubble_->onClick = [weak] {
    if (auto self = weak.lock()) self->pressPrimaryControl();
  };
  bubble_->onSend = through(Intent::send, [](DestinationControl& d, SubmissionShortcut s) { d.sendBubbleClicked(s); });
  bubble_->onDiscard = through(Intent::close, [](DestinationControl& d) { d.discardBubbleClicked(); });
  bubble_->onDevelopmentHistoryBack =
      through(Intent::historyOlder, [](DestinationControl& d) { d.navigateProductTranscriptHistory(-1); });
  bubble_->onDevelopmentHistoryForward =
      through(Intent::historyNewer, [](DestinationControl& d) { d.navigateProductTranscriptHistory(1); });
}

void AppController::pressPrimaryControl() {
  std::weak_ptr<AppController> weak = weak_from_this();
  destinationGate_->perform(DestinationControlGate::Intent::add, [weak] {
    if (auto self = weak.lock()) self->destinationControl_->bubbleClicked();
  });
}

}  // namespace rz
