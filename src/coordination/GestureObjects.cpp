/*
 * Works out what a mouse hold at a screen point would act on and hands it back as a target made of
 * closures. During a recording the closures simply ask the live flow; otherwise they share one
 * snapshot taken when the target is made and compare the flow with it. A selection is put back on
 * release only if `activate` ran earlier and noted the activation's generation in that snapshot.
 * The rest builds the hold, the speech preparations and the microphone lease on first use and
 * wires them to the same weakly held flow.
 */
#include "coordination/GestureObjects.h"

#include "coordination/GestureFlowState.h"
#include "coordination/PointerDestinations.h"
#include "foundation/Diagnostics.h"
#include "gestures/MouseHoldActivation.h"
#include "gestures/ProductionFirstTapMicrophonePrewarmLease.h"

namespace rz {

using State = DictationController::State;

// The autocomplete evidence is gathered only when the plain focus test fails, since `||` stops at
// the first true answer.
bool fieldHasExistingFocus(const AXFacilities& desktop, const AXElement& element) {
  return AccessibilitySupport::isActiveFocusTarget(desktop, element) ||
         AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop, element).confirmsLinkedAutocompleteFocus();
}

namespace {

// With no frontmost application the answer is empty, and an empty optional equals no process
// number, so a comparison with a remembered process fails.
std::optional<int32_t> frontmostProcessIdentifier(platform::Workspace& workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost) return std::nullopt;
  return frontmost->processIdentifier();
}

void logNotice(const std::string& message) { Diagnostics::shared().record(message, DiagnosticLevel::notice); }

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// What a hold target remembers of the moment it was made.
struct GestureObjects::HoldSnapshot {
  // Either `idle`, where a hold starts a dictation, or `recoveryAvailable`, where it presents the
  // recovery; the other states are turned away or answered before a snapshot is made.
  State state = State::idle;
  // Exactly one of this and `opaqueTarget` is set once the snapshot reaches `holdTarget`, and a
  // destination kept here has an element and a known process.
  std::optional<EditableDestination> destination;
  std::string destinationSource;
  // Compared with the frontmost process for an opaque target only; a field is checked through
  // `ownsInputContext` instead.
  int32_t processIdentifier = 0;
  uint64_t activeSpaceSequence = 0;
  // Compared after release only; `remainsValid` looks at the Space sequence but not at this one.
  uint64_t activeApplicationSequence = 0;
  bool requiresExistingFocus = false;
  std::optional<OpaqueIBeamTarget> opaqueTarget;
  // Empty for an opaque target, for an offered recovery and when the capture found nothing to put
  // back; `afterRelease` is then not set at all.
  std::optional<MouseHoldSelection::Restorer> restorer;
  // Filled by an activation that reached recording; read after release.
  std::shared_ptr<std::optional<uint64_t>> activatedGeneration = std::make_shared<std::optional<uint64_t>>();
};

GestureObjects::GestureObjects(AXFacilities desktop, std::weak_ptr<GestureFlowState> flow,
                               const PointerDestinations& pointerDestinations, platform::Scheduler& scheduler,
                               platform::TaskRunner& mainThread, SelectionCapture selectionCapture)
    : desktop_(desktop),
      flow_(std::move(flow)),
      pointerDestinations_(pointerDestinations),
      scheduler_(scheduler),
      mainThread_(mainThread),
      selectionCapture_(std::move(selectionCapture)) {
  if (!selectionCapture_) {
    selectionCapture_ = [facts = MouseHoldSelectionFacts::over(desktop_)](const AXElement& element) {
      return MouseHoldSelection::capture(facts, element);
    };
  }
}

GestureObjects::~GestureObjects() = default;

MouseHoldActivation& GestureObjects::developmentMouseHold() {
  if (mouseHold_) return *mouseHold_;
  // A missing factory and a factory that returns null both end in the plain hold built on the next
  // line, so the dereference at the end has an object.
  if (mouseHoldFactory_) mouseHold_ = mouseHoldFactory_();
  if (!mouseHold_) mouseHold_ = std::make_shared<MouseHoldActivation>(scheduler_, mainThread_);
  std::weak_ptr<int> alive = lifetime_;
  mouseHold_->resolve = [this, alive](platform::Point point) -> std::optional<MouseHoldTarget> {
    if (alive.expired() || flow_.expired()) return std::nullopt;
    return developmentMouseHoldTarget(point, false);
  };
  // Speech is prepared ahead only from `idle`; a hold that would present a recovery or paste into
  // a running recording starts no preparation.
  mouseHold_->onAnticipatedHold = [this, alive] {
    if (alive.expired()) return;
    auto flow = flow_.lock();
    if (!flow || flow->dictationState() != State::idle) return;
    mouseSpeechAnticipation().begin(kAnticipatedHoldTrigger);
  };
  mouseHold_->onAnticipationEnded = [this, alive](bool accepted, const std::string& reason) {
    if (alive.expired() || flow_.expired()) return;
    mouseSpeechAnticipation().finish(accepted, reason);
  };
  return *mouseHold_;
}

AnticipatedSpeechPreparation& GestureObjects::mouseSpeechAnticipation() {
  if (!mouseSpeechAnticipation_) mouseSpeechAnticipation_ = makeSpeechAnticipation();
  return *mouseSpeechAnticipation_;
}

AnticipatedSpeechPreparation& GestureObjects::firstTapSpeechAnticipation() {
  if (!firstTapSpeechAnticipation_) firstTapSpeechAnticipation_ = makeSpeechAnticipation();
  return *firstTapSpeechAnticipation_;
}

// The callbacks capture the weak flow and not this object, so a preparation may outlive its maker.
// With the flow gone they give no generation, report no destination and cancel or preserve
// nothing.
std::shared_ptr<AnticipatedSpeechPreparation> GestureObjects::makeSpeechAnticipation() const {
  std::weak_ptr<GestureFlowState> weak = flow_;
  return std::make_shared<AnticipatedSpeechPreparation>(
      kSpeechAnticipationExpirationMilliseconds,
      [weak]() -> std::optional<uint64_t> {
        auto flow = weak.lock();
        return flow ? flow->prepareForAnticipatedGesture() : std::nullopt;
      },
      [weak](uint64_t generation, const std::string& reason) {
        if (auto flow = weak.lock()) flow->cancelAnticipatedSpeechPreparation(generation, reason);
      },
      [weak] {
        auto flow = weak.lock();
        return flow && (flow->destination() || flow->opaqueIBeamTarget());
      },
      [weak](uint64_t generation) {
        if (auto flow = weak.lock()) flow->preserveAnticipatedSpeechPreparation(generation);
      },
      scheduler_, mainThread_);
}

// All four flow callbacks answer false once the flow is gone, and the first one also as soon as
// the dictation leaves `idle`.
ProductionFirstTapMicrophonePrewarmLease& GestureObjects::productionFirstTapMicrophonePrewarm() {
  if (microphonePrewarm_) return *microphonePrewarm_;
  std::weak_ptr<GestureFlowState> weak = flow_;
  microphonePrewarm_ = std::make_shared<ProductionFirstTapMicrophonePrewarmLease>(
      kFirstTapPrewarmExpirationMilliseconds,
      [weak] {
        auto flow = weak.lock();
        return flow && flow->dictationState() == State::idle;
      },
      [weak] {
        auto flow = weak.lock();
        return flow && flow->hasPreparedMicrophoneInputForFirstTap();
      },
      [weak] {
        auto flow = weak.lock();
        return flow && flow->prepareMicrophoneInputForFirstTap();
      },
      [weak](const std::string& reason) {
        auto flow = weak.lock();
        return flow && flow->releaseFirstTapMicrophonePreparation(reason);
      },
      [](const std::string& message) { Diagnostics::shared().record(message, DiagnosticLevel::notice, {}); },
      scheduler_, mainThread_);
  return *microphonePrewarm_;
}

void GestureObjects::stopMouseHold() {
  if (mouseHold_) mouseHold_->stop();
}

void GestureObjects::completeAnticipations(const std::string& reason) {
  if (mouseSpeechAnticipation_) mouseSpeechAnticipation_->complete(false, reason);
  if (firstTapSpeechAnticipation_) firstTapSpeechAnticipation_->complete(false, reason);
}

void GestureObjects::stopMicrophonePrewarm(const std::string& reason) {
  if (microphonePrewarm_) microphonePrewarm_->stop(reason);
}

// Takes no snapshot: both closures ask the flow about the point they are given at that moment.
// `afterRelease` stays unset, so a hold that pastes into the recording's field restores no
// selection.
MouseHoldTarget GestureObjects::recordingTarget() const {
  std::weak_ptr<GestureFlowState> weak = flow_;
  MouseHoldTarget target;
  target.remainsValid = [weak](platform::Point point) {
    auto flow = weak.lock();
    return flow && flow->recordingGestureDestinationMatches(point);
  };
  target.activate = [weak](platform::Point point) {
    auto flow = weak.lock();
    return flow && flow->pasteUsingRecordingGesture(point, GestureActivationTrigger::mouseHold);
  };
  return target;
}

std::optional<MouseHoldTarget> GestureObjects::developmentMouseHoldTarget(platform::Point quartzPoint,
                                                                         bool requiresExistingFocus) {
  auto flow = flow_.lock();
  if (!flow) return std::nullopt;
  const State state = flow->dictationState();
  // Answered before the checks below, because their state test lets only `idle` and
  // `recoveryAvailable` through and would reject a recording.
  if (state == State::recording) {
    if (!flow->recordingGestureDestinationMatches(quartzPoint)) return std::nullopt;
    return recordingTarget();
  }

  // Read into locals so that the rejection log can print the values the decision was based on.
  const bool insertionPending = flow->pasteInsertionPending();
  const bool focusPending = flow->activationFocusPending();
  const auto appKitPoint = AccessibilitySupport::appKitPoint(desktop_.screens, quartzPoint);
  // The log names only three of the causes. A line with state idle and both flags false therefore
  // means onboarding, secure input or a point that has no AppKit position.
  if (flow->cursorPresentationSuppressedForOnboarding() || flow->secureEventInputEnabled() ||
      (state != State::idle && state != State::recoveryAvailable) || insertionPending || focusPending ||
      !appKitPoint) {
    logNotice("[MouseHoldTarget] phase=rejected reason=engine_or_transaction state=" +
              DictationController::stateName(state) + " insertionPending=" + flag(insertionPending) +
              " focusPending=" + flag(focusPending));
    return std::nullopt;
  }

  auto snapshot = std::make_shared<HoldSnapshot>();
  snapshot->state = state;
  snapshot->requiresExistingFocus = requiresExistingFocus;
  // The opaque lookup runs only when no field was resolved. A field without a process or element
  // leaves both members empty and is rejected below, rather than being retried as an opaque
  // window.
  if (auto resolved = flow->developmentDoubleTapEditableDestination(*appKitPoint, quartzPoint)) {
    // A field whose process cannot be told is no target at all.
    if (resolved->first.capturedProcessIdentifier && resolved->first.target) {
      // Copied out before the next line moves the destination away.
      snapshot->processIdentifier = *resolved->first.capturedProcessIdentifier;
      snapshot->destination = std::move(resolved->first);
      snapshot->destinationSource = std::move(resolved->second);
    }
  } else if (auto opaque = pointerDestinations_.opaqueIBeamDestination(quartzPoint)) {
    snapshot->processIdentifier = opaque->processIdentifier;
    snapshot->opaqueTarget = std::move(opaque);
  }
  if (!snapshot->destination && !snapshot->opaqueTarget) {
    logNotice("[MouseHoldTarget] phase=rejected reason=no_editable_target");
    return std::nullopt;
  }
  // Applies to a new dictation into a field; an opaque target has no element to test, and
  // presenting a recovery does not need focus.
  if (requiresExistingFocus && state == State::idle && snapshot->destination &&
      !fieldHasExistingFocus(desktop_, *snapshot->destination->target)) {
    return std::nullopt;
  }
  logNotice(std::string("[MouseHoldTarget] phase=prepared action=") +
            (state == State::recoveryAvailable ? "present_recovery" : "dictate"));
  // A recovery being offered leaves the field's selection alone.
  if (state == State::idle && snapshot->destination) {
    // Captured now, while the hold has not yet been activated, so what is remembered is the
    // selection as it stood before the dictation began.
    snapshot->restorer = selectionCapture_(*snapshot->destination->target);
  }
  // Later checks test these for equality, so any advance counts: a Space sequence of 7 here and 8
  // at the check makes the target invalid.
  snapshot->activeSpaceSequence = flow->activeSpaceSequence();
  snapshot->activeApplicationSequence = flow->activeApplicationSequence();
  return holdTarget(std::move(snapshot));
}

// The closures copy the shared pointer and so see the same snapshot. It is const, but the cell
// behind `activatedGeneration` can still be written, which is how `activate` passes a value to
// `afterRelease`. The raw `self` may be used only after the `alive` check has passed.
MouseHoldTarget GestureObjects::holdTarget(std::shared_ptr<const HoldSnapshot> snapshot) const {
  std::weak_ptr<GestureFlowState> weakFlow = flow_;
  std::weak_ptr<int> alive = lifetime_;
  const GestureObjects* self = this;
  MouseHoldTarget target;

  target.remainsValid = [=](platform::Point point) {
    auto flow = weakFlow.lock();
    if (!flow || alive.expired()) return false;
    if (flow->cursorPresentationSuppressedForOnboarding() || flow->secureEventInputEnabled()) return false;
    if (flow->dictationState() != snapshot->state) return false;
    if (flow->pasteInsertionPending() || flow->activationFocusPending()) return false;
    // An opaque target has no element that could own the input context, so its process being
    // frontmost stands in for that test.
    if (snapshot->opaqueTarget) {
      if (frontmostProcessIdentifier(self->desktop_.workspace) != snapshot->processIdentifier) return false;
    } else if (!AccessibilitySupport::ownsInputContext(self->desktop_, *snapshot->destination->target)) {
      return false;
    }
    if (flow->activeSpaceSequence() != snapshot->activeSpaceSequence) return false;
    auto appKitPoint = AccessibilitySupport::appKitPoint(self->desktop_.screens, point);
    if (!appKitPoint) return false;
    // The field is resolved afresh at the current point and must be the same element in the same
    // window. The pointer may therefore drift inside the field, but not onto a neighbouring one.
    if (snapshot->destination) {
      const auto& captured = *snapshot->destination;
      if (snapshot->requiresExistingFocus && snapshot->state == State::idle &&
          !fieldHasExistingFocus(self->desktop_, *captured.target)) {
        return false;
      }
      auto current = flow->developmentDoubleTapEditableDestination(*appKitPoint, point);
      return current && current->first.target == captured.target &&
             current->first.windowServerIdentity == captured.windowServerIdentity;
    }
    // Without an element, process and window number are the identity, so movement within the same
    // window is accepted.
    auto current = self->pointerDestinations_.opaqueIBeamDestination(point);
    return current && current->processIdentifier == snapshot->processIdentifier &&
           current->window.windowID == snapshot->opaqueTarget->window.windowID;
  };

  // Repeats only the checks that guard the activation itself; state, Space and identity are
  // compared in `remainsValid`.
  target.activate = [=](platform::Point point) {
    auto flow = weakFlow.lock();
    if (!flow || alive.expired()) return false;
    if (flow->cursorPresentationSuppressedForOnboarding() || flow->secureEventInputEnabled()) return false;
    auto appKitPoint = AccessibilitySupport::appKitPoint(self->desktop_.screens, point);
    if (!appKitPoint) return false;
    if (snapshot->requiresExistingFocus && snapshot->state == State::idle && snapshot->destination &&
        !fieldHasExistingFocus(self->desktop_, *snapshot->destination->target)) {
      return false;
    }
    if (!flow->activateMouseHold(*appKitPoint, point)) return false;
    // Noted only if focus is committed and recording has begun by the time the call returns. If a
    // focus task is still running, the hold counts as activated but the cell stays empty, and
    // release restores nothing.
    if (flow->activationTargetFocusCommitted() && flow->interactionPhase() == GestureInteractionPhase::recording) {
      *snapshot->activatedGeneration = flow->activationGeneration();
    }
    return true;
  };

  if (snapshot->restorer) {
    target.afterRelease = [=] {
      auto flow = weakFlow.lock();
      // Evaluated on the spot, so each failed condition can simply return false and all of them
      // share the one log line below.
      const bool restorable = [&] {
        if (!flow || alive.expired()) return false;
        // Only the activation this hold started, still recording.
        if (*snapshot->activatedGeneration != std::optional<uint64_t>(flow->activationGeneration()) ||
            flow->interactionPhase() != GestureInteractionPhase::recording) {
          return false;
        }
        const State state = flow->dictationState();
        // A permission request is accepted as well, since the interaction can already be in its
        // recording phase while the dictation still waits for permission.
        if (state != State::requestingPermission && state != State::recording) return false;
        if (flow->activeSpaceSequence() != snapshot->activeSpaceSequence ||
            flow->activeApplicationSequence() != snapshot->activeApplicationSequence) {
          return false;
        }
        if (flow->pasteInsertionPending() || flow->activationFocusPending()) return false;
        if (!snapshot->destination) return false;
        auto current = flow->destination();
        return current && current->target == snapshot->destination->target &&
               current->windowServerIdentity == snapshot->destination->windowServerIdentity;
      }();
      // Past this return the flow is known to be present, which the use of `flow` below relies on.
      if (!restorable) {
        logNotice("[MouseHoldSelection] phase=restore outcome=recording_unavailable");
        return;
      }
      // The restorer logs its own outcome when it puts nothing back.
      if (auto range = (*snapshot->restorer)()) flow->setDestinationActivationSelection(*range);
    };
  }
  return target;
}

}  // namespace rz
