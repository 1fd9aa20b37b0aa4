// The coordinator's wiring of the pointer destinations, the gesture objects
// and the destination control gate: the flow they read is the coordinator's
// components, seen through one adapter that lives exactly as long as the
// coordinator does.

#include "accessibility/DestinationReturnFocusCoordinator.h"
#include "coordination/GestureFlowState.h"
#include "gestures/RawTrackpadMonitor.h"
#include "services/AppUpdateAdmission.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "platform/bundle.h"
#include "platform/secure_input.h"
#include "shell/AppController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

class CoordinatorGestureFlow final : public GestureFlowState {
 public:
  CoordinatorGestureFlow(DictationController& dictation, TargetTracking& targets, GestureActivation& gestures,
                         ContextObservation& context, InsertionFlow& insertion, CursorMessagePresentation& cursor)
      : dictation_(dictation),
        targets_(targets),
        gestures_(gestures),
        context_(context),
        insertion_(insertion),
        cursor_(cursor) {}

  DictationController::State dictationState() const override { return dictation_.state(); }
  bool cursorPresentationSuppressedForOnboarding() const override { return cursor_.suppressedForOnboarding(); }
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

  // The double-tap resolver arrives with the dictation flow's activation
  // path; until then a hold resolves no editable field.
  std::optional<std::pair<EditableDestination, std::string>> developmentDoubleTapEditableDestination(
      platform::Point, platform::Point) override {
    return std::nullopt;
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
  void prepareMicrophoneInputForFirstTap() override { dictation_.prepareMicrophoneInputForFirstTap(); }
  void releaseFirstTapMicrophonePreparation(const std::string& reason) override {
    dictation_.releaseFirstTapMicrophonePreparation(reason);
  }

 private:
  DictationController& dictation_;
  TargetTracking& targets_;
  GestureActivation& gestures_;
  ContextObservation& context_;
  InsertionFlow& insertion_;
  CursorMessagePresentation& cursor_;
};

// Detection handling's state as the activation reads it. Target tracking
// cannot yet advance its interaction generation or call off its
// preparation; resetting forgets the field and the opaque target.
class TrackedActivationTargets final : public ActivationTargets {
 public:
  explicit TrackedActivationTargets(TargetTracking& targets) : targets_(targets) {}
  std::optional<EditableDestination> destination() const override { return targets_.destination(); }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() const override { return targets_.opaqueIBeamTarget(); }
  uint64_t interactionGeneration() const override { return targets_.interactionGeneration(); }
  TranscriptDestination verifiedTranscriptDestination() const override {
    return targets_.verifiedTranscriptDestination();
  }
  void setDestination(std::optional<EditableDestination> destination) override {
    targets_.setDestination(std::move(destination));
  }
  void setOpaqueIBeamTarget(std::optional<OpaqueIBeamTarget> target) override {
    targets_.setOpaqueIBeamTarget(std::move(target));
  }
  void advanceInteractionGeneration() override {}
  void resetPreparation() override {
    targets_.setDestination(std::nullopt);
    targets_.setOpaqueIBeamTarget(std::nullopt);
  }

 private:
  TargetTracking& targets_;
};

}  // namespace

std::unique_ptr<ActivationTargets> AppController::trackedActivationTargets(TargetTracking& targets) {
  return std::make_unique<TrackedActivationTargets>(targets);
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
  GestureActivation::Flow flow;
  flow.feedbackHoldsCoordinator = [this] {
    return feedback_->originalTrace() != nullptr || feedback_->spokenFeedbackGeneration().has_value();
  };
  flow.insertionInFlight = [this] { return insertion_->pasteInsertionTask().has_value(); };
  flow.resolveEditable = [this](platform::Point appKitPoint, platform::Point quartzPoint) {
    return pointerDestinations_ ? pointerDestinations_->productDoubleTapEditableDestination(appKitPoint, quartzPoint)
                                : std::nullopt;
  };
  flow.resolveOpaque = [this](platform::Point quartzPoint) {
    return pointerDestinations_ ? pointerDestinations_->opaqueIBeamDestination(quartzPoint) : std::nullopt;
  };
  flow.cancelCommittedActivation = [this](const std::string&) {
    if (interactionReset_) interactionReset_->clearInteractionState();
  };
  flow.playErrorSound = [this](const std::string& reason) { reactions_->playErrorSound(reason); };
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

void AppController::buildDestinationComponents() {
  const AXFacilities facilities{desktop_.accessibility(), desktop_.workspace(), desktop_.screens(),
                                desktop_.windows()};
  gestureFlow_ = std::make_shared<CoordinatorGestureFlow>(*dictation_, *targets_, *gestures_, *context_,
                                                          *insertion_, *cursorMessage_);
  pointerDestinations_ = std::make_unique<PointerDestinations>(
      PointerDestinations::Desktop{facilities, desktop_.windowInfoList(), desktop_.pointer(), desktop_.events()});
  gestureObjects_ = std::make_unique<GestureObjects>(facilities, gestureFlow_, *pointerDestinations_);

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

  InteractionReset::Steps reset;
  reset.hideControlBubble = [this] { bubble_->hide(); };
  interactionReset_ = std::make_unique<InteractionReset>(*activationTargets_, *gestures_, std::move(reset));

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
  decisions.recordNotice = [this](const std::string& text) { userNoticeController_->record(text); };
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
  bubble_->onClick = through(Intent::add, [](DestinationControl& d) { d.bubbleClicked(); });
  bubble_->onSend = through(Intent::send, [](DestinationControl& d, SubmissionShortcut s) { d.sendBubbleClicked(s); });
  bubble_->onDiscard = through(Intent::close, [](DestinationControl& d) { d.discardBubbleClicked(); });
  bubble_->onDevelopmentHistoryBack =
      through(Intent::historyOlder, [](DestinationControl& d) { d.navigateProductTranscriptHistory(-1); });
  bubble_->onDevelopmentHistoryForward =
      through(Intent::historyNewer, [](DestinationControl& d) { d.navigateProductTranscriptHistory(1); });
}

}  // namespace rz
