/*
 * Turns samples of what lies under the pointer into a prepared dictation target. Each detection
 * first loses the old hover lease, then passes the gates in handleCandidate, which refreshes,
 * replaces or clears the verified destination or opaque target held in the shared target tracking;
 * the lease returns only if the same sample backs a verified destination. A newly prepared target
 * also schedules the hint and a provider prewarm, immediate or delayed. Onboarding suppression
 * drops samples before a target is looked at. Detector and timer callbacks carry a weak lifetime
 * token and do nothing once this object is gone.
 */
#include "coordination/TargetPreparation.h"

#include <utility>

#include "accessibility/HybridDetector.h"
#include "accessibility/TrackpadWindowIdentity.h"
#include "coordination/FloatingInterfaceRules.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

// The capture time says nothing about where the target is.
bool isSameOpaqueTarget(const OpaqueIBeamTarget& a, const OpaqueIBeamTarget& b) {
  // The point is part of the comparison, so the same window sampled at a different point counts as
  // another target and is prepared afresh.
  return a.processIdentifier == b.processIdentifier && a.bundleIdentifier == b.bundleIdentifier &&
         a.quartzPoint == b.quartzPoint && a.window == b.window;
}

}  // namespace

// No detector is created here, so code that touches detector_ tests it first; it stays empty until
// installDetector runs.
TargetPreparation::TargetPreparation(Desktop desktop, TargetTracking& targets, Collaborators& collaborators,
                                     platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : desktop_(desktop),
      targets_(targets),
      collaborators_(collaborators),
      scheduler_(scheduler),
      mainThread_(mainThread) {}

// The callbacks are removed before the detector is stopped, so nothing raised while stopping can
// reach an object under destruction. The weak token does not cover this moment, because lifetime_
// is a member and still exists while this body runs.
TargetPreparation::~TargetPreparation() {
  cancelTask(preparationTask_);
  if (detector_) {
    detector_->onDetection = nullptr;
    detector_->onTextCursorIntentTransition = nullptr;
    detector_->stop();
  }
}

// A detector already in place is stopped and the interaction state cleared before the new one is
// built, so nothing begun under the old detector carries over. With startSampling false the
// detector is installed and wired but not started.
void TargetPreparation::installDetector(bool startSampling) {
  if (detector_) detector_->stop();
  collaborators_.clearInteractionState();
  detector_ = std::make_shared<HybridDetector>(
      AccessibilityProbeConfiguration{.slowThreshold = 0.25, .timeout = 1.0, .cooldown = 2.0,
                                      .resultPointerTolerance = 8},
      HybridDetector::Dependencies{desktop_.facilities, desktop_.pointer, scheduler_, {},
                                   mainThread_, desktop_.runDetectorWorker});
  // The callbacks capture a raw this, so each tests the token before it touches a member.
  std::weak_ptr<int> alive = lifetime_;
  detector_->onDetection = [this, alive](const std::optional<Detection>& detection) {
    if (!alive.expired()) handleDetection(detection);
  };
  detector_->onTextCursorIntentTransition = [this, alive](TextCursorIntentTransitionGate::Transition transition) {
    if (!alive.expired()) handleTextCursorIntentTransition(transition);
  };
  if (startSampling) detector_->start();
}

void TargetPreparation::stop() {
  if (detector_) detector_->stop();
}

// ---- Detection handling ----------------------------------------------------

void TargetPreparation::handleDetection(const std::optional<Detection>& detection) {
  // A lease from an earlier sample must never outlive the sample that
  // follows it; only a sample that confirms the target publishes it again.
  collaborators_.revokeHoverLease();
  // Starts false and is raised only when the sample matches or becomes the verified destination.
  // Every early return in handleCandidate therefore leaves the lease revoked.
  bool publishHover = false;
  handleCandidate(detection, publishHover);
  publishHoverIfEligible(detection, publishHover);
}

// The gates run in a fixed order: idle dictation, no recording gesture, secure input, onboarding
// suppression, frontmost owner. Only then does the committed phase or the search for a target
// begin. The out parameter is left alone on each path that does not end with a verified
// destination.
void TargetPreparation::handleCandidate(const std::optional<Detection>& detection, bool& publishHover) {
  if (collaborators_.dictationState() != DictationController::State::idle) return;
  const auto phase = collaborators_.interactionPhase();
  if (phase == GestureInteractionPhase::recording) return;
  if (collaborators_.secureEventInputEnabled()) {
    collaborators_.keyDownObservationLost("secure_event_input");
    return;
  }
  // Only the first suppressed sample is logged. Later ones return silently until
  // activatePresentation, or a new suppression, clears the flag.
  if (suppressedForOnboarding_) {
    if (!didObserveSuppressedDetection_) {
      didObserveSuppressedDetection_ = true;
      Diagnostics::shared().recordWithRemoteReceipt(
          std::string("[CursorRuntime] detection=suppressed reason=onboarding_prepractice sample=") +
          (detection ? "candidate" : "empty"));
    }
    return;
  }

  const platform::Point pointer = desktop_.pointer.location();

  // An element whose process cannot be determined is rejected too, because frontmostIs answers
  // false for an empty identifier. The test stands before the committed phase, so it also applies
  // to a field that is already committed.
  if (detection && detection->element && !detection->verifiedSystemSearch &&
      !frontmostIs(processIdentifier(*detection->element))) {
    collaborators_.clearInteractionState();
    collaborators_.cancelProviderPreparation("positive target was not frontmost");
    Diagnostics::shared().recordWithRemoteReceipt("[CursorMessageCapsule] detection=rejected reason=target_not_frontmost",
                                                  DiagnosticLevel::warning);
    return;
  }

  if (phase == GestureInteractionPhase::activationCommitted) {
    // Once committed, samples only watch that the committed field is still
    // the one under the pointer.
    if (!detection) return;
    // An empty sample was ignored above, but a detection without an element, or with one that no
    // longer resolves to an editable target, leaves this empty and cancels the commitment below.
    std::optional<AccessibilitySupport::EditableTarget> resolved;
    if (detection->element) {
      resolved = AccessibilitySupport::editableTarget(desktop_.facilities, *detection->element,
                                                      detection->screenPoint, false,
                                                      detection->allowsNonIBeamCursor, kMaximumAncestorDepth);
    }
    const auto& destination = targets_.destination();
    // The resolved element is compared, not the detected one, because the destination was stored
    // from the same kind of resolution in prepareDetectedInput.
    if (!resolved || !destination || destination->target != resolved->element) {
      collaborators_.cancelCommittedActivation("target_changed");
    }
    return;
  }

  if (detection) {
    // A repeated sample of the same target only refreshes it: no new interaction generation, hint
    // or prewarm, so resting on a field does not restart them.
    if (targets_.destination() && isSameTarget(targets_.destination()->detection, *detection)) {
      publishHover = true;
      refreshSameTarget(*detection, pointer);
      return;
    }
    if (collaborators_.capsuleVisible() || targets_.destination()) collaborators_.clearInteractionState();
    prepareDetectedInput(*detection, pointer);
    // Preparation ends without storing anything when the element does not resolve, so the lease
    // depends on what is actually held afterwards.
    publishHover = targets_.destination().has_value();
    return;
  }

  // Nothing editable: a text cursor over a window Accessibility cannot see
  // may still be a destination.
  if (auto quartz = desktop_.facilities.accessibility.currentPointerQuartzLocation()) {
    // publishHover stays false for an opaque target, since a lease has to name an element and a
    // process from a verified destination.
    if (auto opaque = collaborators_.opaqueIBeamDestination(*quartz)) {
      prepareOpaqueDetectedInput(*opaque, pointer);
      return;
    }
  }
  // Clears only when something is shown or held, so a run of empty samples does not repeat the
  // clean-up.
  if (collaborators_.capsuleVisible() || targets_.destination() || targets_.opaqueIBeamTarget()) {
    collaborators_.clearInteractionState();
  }
}

// Needs a stored destination, which the caller has checked. The frame of the new sample wins, then
// the one already stored; the element is asked only when both are missing, which spares an
// accessibility read on most repeats where a frame is known.
void TargetPreparation::refreshSameTarget(const Detection& detection, platform::Point pointer) {
  const auto& current = *targets_.destination();
  std::optional<platform::Rect> frame = current.frame;
  if (detection.interactionAppKitFrame) {
    frame = detection.interactionAppKitFrame;
  } else if (!frame && current.target) {
    frame = elementFrame(*current.target);
  }
  targets_.refreshDestination(detection, frame);
  if (collaborators_.capsuleVisible()) collaborators_.keepHintBesidePointer(pointer);
}

// Reads the dictation state, secure input and suppression again instead of relying on the earlier
// gates, because preparation has called into the collaborators in between. Any failed condition
// simply leaves the lease revoked.
void TargetPreparation::publishHoverIfEligible(const std::optional<Detection>& detection, bool publishHover) {
  if (!publishHover || !detection) return;
  const auto& destination = targets_.destination();
  if (!destination || !destination->target) return;
  if (suppressedForOnboarding_ || collaborators_.secureEventInputEnabled()) return;
  if (collaborators_.dictationState() != DictationController::State::idle) return;
  if (collaborators_.pasteInsertionPending() || collaborators_.activationFocusPending()) return;
  // Ties the lease to the sample just handled: a destination that still holds the point of an
  // earlier sample gets none.
  if (!(detection->screenPoint == destination->detection.screenPoint)) return;
  if (!destination->capturedProcessIdentifier) return;
  // A verified system-search field is not owned by the frontmost application.
  if (!detection->verifiedSystemSearch && !frontmostIs(destination->capturedProcessIdentifier)) return;
  collaborators_.publishHoverLease(detection->screenPoint, *destination->capturedProcessIdentifier,
                                   *destination->target);
}

// ---- Verified and opaque preparation ----------------------------------------

void TargetPreparation::prepareDetectedInput(const Detection& detection, platform::Point pointer) {
  // Both failure exits clear the interaction state before anything of the new target is stored, so
  // a detection that cannot be resolved is never left half prepared.
  if (!detection.element) {
    collaborators_.clearInteractionState();
    return;
  }
  auto resolved = AccessibilitySupport::editableTarget(desktop_.facilities, *detection.element,
                                                       detection.screenPoint, false, detection.allowsNonIBeamCursor,
                                                       kMaximumAncestorDepth);
  if (!resolved) {
    collaborators_.clearInteractionState();
    return;
  }

  // A hint still waiting from before is retired ahead of the new one scheduled below; the line is
  // logged only if there was one.
  if (collaborators_.retireWaitingHint()) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorMessageCapsule] state=stationary_cancelled message=dictation_one_finger_double_tap "
        "reason=new_verified_target");
  }
  // Advances once for each newly prepared target, verified or opaque, and not when the same target
  // is refreshed.
  ++interactionGeneration_;

  // The frame found by resolution is preferred, then the detection's, then a direct read of the
  // element. It may stay empty, and preparation goes on without it.
  std::optional<platform::Rect> frame = resolved->interactionFrame;
  if (!frame) frame = detection.interactionAppKitFrame;
  if (!frame) frame = elementFrame(resolved->element);

  // One read serves the destination, the practice check and the hint: the
  // identifier of an element does not change while it exists.
  const auto pid = processIdentifier(resolved->element);
  auto& ax = desktop_.facilities.accessibility;
  EditableDestination destination;
  destination.detection = detection;
  destination.target = resolved->element;
  destination.frame = frame;
  destination.allowsNonIBeamCursor = detection.allowsNonIBeamCursor || resolved->allowsNonIBeamCursor;
  destination.capturedProcessIdentifier = pid;
  if (auto window = AccessibilitySupport::owningWindowIdentity(ax, resolved->element)) {
    destination.windowIdentity = static_cast<uint32_t>(*window);
  }
  // A second window identity, taken from the window information at the sampled point, is kept
  // beside the one reached through the element.
  destination.windowServerIdentity = TrackpadWindowIdentityPolicy::identity(
      detection.screenPoint, desktop_.windowInfo, desktop_.facilities.workspace);
  // Stored before the collaborators are told, so those that look up the target find the new one.
  // The local is moved from here; later steps use pid, which was copied out earlier.
  targets_.setDestination(std::move(destination));

  collaborators_.adoptCursorIntentPreparation();

  // The parent app's own practice field: its send action stays out of the
  // way until the practice is over.
  bool practising = pid && collaborators_.runsAsHelper() && *pid == collaborators_.parentProcessIdentifier();
  // Below the completed onboarding version, a field of the parent process counts as practice by
  // itself. From that version on, it counts only while a practice is active.
  if (practising && collaborators_.onboardingVersion() >= kCompletedOnboardingVersion) {
    practising = collaborators_.onboardingPracticeActive();
  }
  // Passed on even when false, so moving from the practice field to an ordinary one ends the
  // practice presentation.
  collaborators_.presentOnboardingPractice(practising);

  collaborators_.enterTargetPrepared();
  collaborators_.hideBubble();

  // Stays empty when the process is unknown or no longer listed; the hint is scheduled all the
  // same.
  std::optional<std::string> bundleIdentifier;
  if (pid) {
    if (auto application = desktop_.facilities.workspace.application(*pid)) {
      bundleIdentifier = application->bundleIdentifier();
    }
  }
  collaborators_.scheduleHint(bundleIdentifier, pid, pointer, "verified_editable");
  scheduleLikelyStartPreparation();
  FloatingInterfaceRules::prefetchBetaAccessToken("verified_editable");
  logReady("verified_editable", false);
}

void TargetPreparation::prepareOpaqueDetectedInput(const OpaqueIBeamTarget& target, platform::Point pointer) {
  // The same opaque target seen again is stored once more to renew its capture time, without a new
  // generation, hint or prewarm. A verified destination rules this shortcut out.
  if (!targets_.destination() && targets_.opaqueIBeamTarget() &&
      isSameOpaqueTarget(*targets_.opaqueIBeamTarget(), target)) {
    targets_.setOpaqueIBeamTarget(target);
    collaborators_.adoptCursorIntentPreparation();
    if (collaborators_.capsuleVisible()) collaborators_.keepHintBesidePointer(pointer);
    return;
  }
  if (collaborators_.capsuleVisible() || targets_.destination() || targets_.opaqueIBeamTarget()) {
    collaborators_.clearInteractionState();
  }
  ++interactionGeneration_;
  // The verified destination is emptied explicitly, so the opaque target is not held beside a
  // stale one.
  targets_.setDestination(std::nullopt);
  targets_.setOpaqueIBeamTarget(target);
  collaborators_.adoptCursorIntentPreparation();
  collaborators_.enterTargetPrepared();
  collaborators_.hideBubble();
  collaborators_.scheduleHint(target.bundleIdentifier, target.processIdentifier, pointer, "guarded_opaque");
  scheduleLikelyStartPreparation();
  FloatingInterfaceRules::prefetchBetaAccessToken("guarded_opaque");
  logReady("guarded_opaque", true);
}

// withMicrophone only decides whether the fixed microphoneStarted=false field is written; the
// audio engine is not asked.
void TargetPreparation::logReady(const std::string& trigger, bool withMicrophone) {
  Diagnostics::shared().recordWithRemoteReceipt(
      "[DictationTargetPreparation] state=ready trigger=" + trigger + " activation=one_finger_double_tap " +
      (withMicrophone ? "microphoneStarted=false " : "") +
      "cursorMessage=dictation_one_finger_double_tap cursorMessageVisible=" + flag(collaborators_.capsuleVisible()) +
      " capsuleClickThrough=" + flag(collaborators_.capsuleIgnoresMouseEvents()));
}

// ---- Provider prewarm --------------------------------------------------------

void TargetPreparation::scheduleLikelyStartPreparation() {
  // Only the latest target's delayed prewarm may take effect. If target A is followed by target B
  // before kDelayedPrewarm has passed, A's timer still fires, finds its handle cancelled and
  // returns, while B's goes on to prepare the provider.
  cancelTask(preparationTask_);
  if (collaborators_.prewarmsWithoutDelay()) {
    collaborators_.prepareForLikelyStart();
    Diagnostics::shared().recordWithRemoteReceipt(
        "[DictationTargetPreparation] state=prewarmed trigger=verified_target_immediate "
        "provider=speechStreamTranscribe microphoneStarted=false audioUpload=false");
    return;
  }
  // The member and the timer's closure hold the same handle, so cancelling through
  // preparationTask_ is seen when the timer fires.
  TaskHandle task;
  preparationTask_ = task;
  std::weak_ptr<int> alive = lifetime_;
  // The timer is not kept: a cancelled handle makes it end without effect.
  scheduler_.schedule(
      kDelayedPrewarm, mainThread_,
      [this, alive, task] {
        // The token comes first because the checks after it read members. Those repeat the
        // conditions at firing time: the target may have been dismissed, or a dictation started,
        // during the delay.
        if (alive.expired() || task.isCancelled()) return;
        if (!targets_.destination() && !targets_.opaqueIBeamTarget()) return;
        if (collaborators_.dictationState() != DictationController::State::idle) return;
        collaborators_.prepareForLikelyStart();
        Diagnostics::shared().recordWithRemoteReceipt(
            std::string("[DictationTargetPreparation] state=prewarmed cursorMessageVisible=") +
            flag(collaborators_.capsuleVisible()));
      },
      platform::TimerClock::continuous);
}

// ---- First text-cursor sample ------------------------------------------------

void TargetPreparation::handleTextCursorIntentTransition(TextCursorIntentTransitionGate::Transition transition) {
  // Acts on the text cursor alone, before any field has been verified, so it prepares the analyzer
  // and leaves the targets and the provider prewarm untouched.
  if (transition != TextCursorIntentTransitionGate::Transition::entered) return;
  if (suppressedForOnboarding_) return;
  if (collaborators_.dictationState() != DictationController::State::idle) return;
  if (collaborators_.interactionPhase() == GestureInteractionPhase::recording) return;
  collaborators_.prepareAnalyzerForCursorIntent();
  Diagnostics::shared().recordWithRemoteReceipt(
      std::string("[AppleSpeechCursorPrewarm] trigger=first_ibeam_sample microphoneStarted=") +
      flag(collaborators_.audioEngineRunning()) +
      " providerConnectionStarted=false audioUpload=false appleAssetDownload=possible targetAuthority=false");
}

// ---- Onboarding suppression --------------------------------------------------

void TargetPreparation::activatePresentation(const std::string& reason) {
  // The suppression is lifted before the detector is asked for a sample; in the other order a
  // detection delivered at once would be dropped by the gate in handleCandidate.
  suppressedForOnboarding_ = false;
  didObserveSuppressedDetection_ = false;
  if (detector_) {
    detector_->invalidateContext("onboarding presentation activated");
    detector_->sample();
  }
  Diagnostics::shared().recordWithRemoteReceipt("[CursorRuntime] presentation=activated reason=" + reason +
                                                " prepared=" + flag(runtimePreparedForOnboarding_));
}

// An inactive request suppresses detection only while onboarding is incomplete. An active one
// makes sure a detector exists, then either lifts the suppression or, if there is none, just takes
// a fresh sample.
void TargetPreparation::setOnboardingCursorPresentation(bool active, const std::string& reason) {
  const bool completed = collaborators_.onboardingVersion() >= kCompletedOnboardingVersion;
  if (!active) {
    if (completed) {
      // After completion a request to hide the presentation lifts a
      // suppression instead.
      if (suppressedForOnboarding_) activatePresentation(reason);
      return;
    }
    // A repeated hide request changes nothing, so the state is cleared once and the log flag for
    // the first suppressed sample is not rearmed.
    if (suppressedForOnboarding_) return;
    suppressedForOnboarding_ = true;
    didObserveSuppressedDetection_ = false;
    // The flag only holds back later samples, so the interaction already under way has to be
    // cleared here.
    collaborators_.clearInteractionState();
    if (detector_) detector_->invalidateContext("onboarding practice hidden");
    Diagnostics::shared().recordWithRemoteReceipt("[CursorRuntime] presentation=suppressed reason=" + reason);
    return;
  }
  // Both flags are set before the runtime starts, so samples arriving during the start are
  // suppressed. The next block then lifts the suppression at once through activatePresentation,
  // which also copes with a start that left no detector.
  if (!detector_) {
    runtimePreparedForOnboarding_ = true;
    suppressedForOnboarding_ = true;
    collaborators_.startCursorRuntime("onboarding_practice_fallback");
    Diagnostics::shared().recordWithRemoteReceipt(
        "[CursorRuntime] state=prepared reason=practice_fallback presentation=suppressed", DiagnosticLevel::warning);
  }
  if (suppressedForOnboarding_) {
    activatePresentation(reason);
    return;
  }
  if (detector_) {
    detector_->invalidateContext("onboarding practice reaffirmed");
    detector_->sample();
  }
}

// ---- Reset ---------------------------------------------------------------------

void TargetPreparation::resetPreparation() {
  // Cancels the delayed prewarm before releasing the provider, so an old timer cannot prepare it
  // again. With both targets empty, the next sample of even the same field is prepared as new. The
  // detector keeps running.
  cancelAndClearTask(preparationTask_);
  collaborators_.releaseProviderPreparation("prepared target dismissed");
  targets_.setDestination(std::nullopt);
  targets_.setOpaqueIBeamTarget(std::nullopt);
}

// ---- Reads -----------------------------------------------------------------------

bool TargetPreparation::frontmostIs(std::optional<int32_t> pid) const {
  // An unknown process is never taken as frontmost, so callers reject the target rather than
  // guess.
  if (!pid) return false;
  auto frontmost = desktop_.facilities.workspace.frontmostApplication();
  return frontmost && frontmost->processIdentifier() == *pid;
}

// Accessibility reports frames in Quartz coordinates, while the stored frames are in AppKit's, so
// the screens are needed to convert. An element that gives no frame yields an empty result.
std::optional<platform::Rect> TargetPreparation::elementFrame(const AXElement& element) const {
  auto quartz = AccessibilitySupport::frame(desktop_.facilities.accessibility, element);
  if (!quartz) return std::nullopt;
  return AccessibilitySupport::appKitFrame(desktop_.facilities.screens, *quartz);
}

std::optional<int32_t> TargetPreparation::processIdentifier(const AXElement& element) const {
  return AccessibilitySupport::processIdentifier(desktop_.facilities.accessibility, element);
}

}  // namespace rz
