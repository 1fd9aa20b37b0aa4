/*
 * Decides whether a double tap or a mouse hold may start a dictation, or paste one that is
 * recording, and carries an accepted start through to the host. A gesture passes the admission
 * checks, is resolved to an editable field or else an opaque target, and is then committed: the
 * target is stored, older work is made stale and the surface is prepared before the start is
 * requested. The phase, the generation counter, the focus task and the pending latency trace are
 * shared by these steps. Phase and task go through their setters, because the update admission has
 * to be reevaluated when either changes.
 */
#include "coordination/GestureActivation.h"

#include <cmath>
#include <utility>

#include "coordination/GestureObjects.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/MainActorWatchdog.h"
#include "platform/clock.h"
#include "platform/workspace.h"
#include "services/AppUpdateAdmission.h"

namespace rz {

namespace {

using State = DictationController::State;

void logLine(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level);
}

const char* gestureWord(GestureActivationTrigger trigger) {
  return trigger == GestureActivationTrigger::trackpadDoubleTap ? "oneFingerDoubleTap" : "mouse_hold";
}

const char* boolText(bool value) { return value ? "true" : "false"; }

DictationAttemptTrigger attemptTrigger(GestureActivationTrigger trigger) {
  return trigger == GestureActivationTrigger::trackpadDoubleTap ? DictationAttemptTrigger::trackpadDoubleTap
                                                                : DictationAttemptTrigger::mouseHold;
}

// The accepted stage is marked as the trace is created, so elapsed times count from this call.
// Callers should make it before the work they want measured.
std::shared_ptr<DictationLatencyTrace> acceptedGestureTrace(const platform::Clock& clock) {
  auto trace = std::make_shared<DictationLatencyTrace>(clock);
  trace->mark(DictationLatencyTrace::Stage::gestureAccepted);
  return trace;
}

}  // namespace

GestureActivation::GestureActivation(Desktop desktop, ActivationTargets& targets, AppUpdateAdmission& updateAdmission,
                                     GestureActivationHost& host)
    : desktop_(desktop), targets_(targets), updateAdmission_(updateAdmission), host_(host) {}

GestureActivation::~GestureActivation() = default;

// ---- Admission ---------------------------------------------------------------------

bool GestureActivation::gestureContextValid(const TrackpadGestureContext& context, platform::Point quartzPoint,
                                            std::optional<std::optional<int32_t>> capturedProcessIdentifier) const {
  const double now = desktop_.clock.systemUptimeSeconds();
  // A capture time ahead of the clock gives a negative age, which would pass the limit below, so
  // it is rejected on its own.
  if (context.capturedAtUptime > now) return false;
  // The uptime is a double; a context exactly at the limit must not be lost
  // to rounding of the subtraction.
  if (now - context.capturedAtUptime > kContextMaximumAgeSeconds + 1e-9) return false;
  const auto frontmost = desktop_.facilities.workspace.frontmostApplication();
  if (!frontmost) return false;
  if (!context.windowOwnerPID || !context.windowNumber) return false;
  // Looks up the window under the point now, to be compared with the one captured when the gesture
  // was made.
  const auto identity =
      TrackpadWindowIdentityPolicy::identity(quartzPoint, desktop_.windowInfo, desktop_.facilities.workspace);
  if (!identity) return false;
  const int32_t owner = *context.windowOwnerPID;
  // The gesture's window must belong to the frontmost application. The system search window is
  // exempt, since it can take input while another application counts as frontmost.
  if (owner != frontmost->processIdentifier() && !identity->isSystemSearchWindow) return false;
  // Process and number must both agree, so another window of the same application, now under the
  // point, makes the context stale.
  if (owner != identity->pid || *context.windowNumber != identity->number) return false;
  // The outer optional says whether to check at all, the inner one what was captured. With owner
  // 512, no outer value passes and a captured 512 passes, while a captured 600 or an outer value
  // holding nothing is rejected.
  if (capturedProcessIdentifier && (!*capturedProcessIdentifier || **capturedProcessIdentifier != owner)) return false;
  return true;
}

// Any one of the three flags is enough to keep a new dictation from starting. A gesture that
// pastes a running recording does not come through here.
bool GestureActivation::updateBlocks() const {
  return updateAdmission_.startupCheckPending || updateAdmission_.requiresUpdate || updateAdmission_.restartCommitted;
}

bool GestureActivation::activateProductionTrackpadDoubleTap(platform::Point appKitPoint, platform::Point quartzPoint,
                                                            const TrackpadGestureContext& context,
                                                            GestureActivationTrigger activationTrigger) {
  const State state = host_.dictationState();
  // Tested ahead of the update block and the feedback checks, so a pending update does not stop a
  // running recording from being finished by a gesture. The context must still be valid.
  if (state == State::recording) {
    if (!gestureContextValid(context, quartzPoint)) return false;
    return pasteUsingRecordingGesture(quartzPoint, activationTrigger);
  }
  if (updateBlocks()) {
    // The callback may be unset, in which case the gesture is refused without a prompt.
    if (updateAdmission_.showRequiredUpdate) updateAdmission_.showRequiredUpdate();
    return false;
  }
  // The host can claim the gesture for feedback, so both questions come before the window context
  // is examined and before Accessibility is read for a target.
  if (host_.feedbackHoldsCoordinator()) return false;
  if (host_.rejectDuringFeedbackSubmission()) return false;
  if (!gestureContextValid(context, quartzPoint)) {
    logLine("[TrackpadGesture] activation=rejected reason=stale_or_switched_window_context");
    return false;
  }
  if (host_.insertionInFlight()) {
    host_.recordNotice(std::string(kInsertionInFlightNotice));
    logLine("[TrackpadGesture] activation=rejected reason=insertion_in_flight");
    return false;
  }
  if (state == State::recoveryAvailable) {
    // The offer is brought back rather than hidden: hiding it would leave
    // the kept recording with no Retry or Discard anywhere, and a dictation
    // that can never start again.
    host_.hideControlBubble();
    host_.showRecoveryOffer();
    logLine(std::string("[TrackpadGesture] activation=accepted action=present_recovery "
                        "surface=speech_bubble primaryVisible=") +
            boolText(host_.controlBubbleVisible()));
    // False although the log says accepted: the gesture was used to bring back the offer, and no
    // dictation was started.
    return false;
  }
  // Recording and recoveryAvailable have returned above, so this catches requestingPermission,
  // finishing and recovering.
  if (state != State::idle) {
    logLine("[TrackpadGesture] activation=rejected reason=dictation_not_idle state=" +
            DictationController::stateName(state));
    return false;
  }

  // An editable field always wins over a window Accessibility cannot see.
  std::optional<EditableDestination> editable;
  // The opaque lookup runs only when this finds nothing, so at most one of the two is set. That is
  // why testing opaque alone is enough to choose the road below.
  editable = host_.resolveEditable(appKitPoint, quartzPoint);
  std::optional<OpaqueIBeamTarget> opaque;
  if (!editable) opaque = host_.resolveOpaque(quartzPoint);
  if (!editable && !opaque) {
    logLine("[TrackpadGesture] activation=rejected reason=no_eligible_dictation_target");
    return false;
  }
  // Unlike the editable road, this one can still fail after committing, so its own result is
  // passed on.
  if (opaque) return acceptOpaque(*opaque, appKitPoint, activationTrigger);

  // The resolution read Accessibility; the window may have changed under it.
  if (!gestureContextValid(context, quartzPoint, editable->capturedProcessIdentifier)) {
    logLine("[TrackpadGesture] activation=rejected reason=editable_context_changed");
    return false;
  }
  acceptEditable(*editable, appKitPoint, activationTrigger);
  // Means the gesture was accepted and the start requested. It does not report whether the
  // recording went on to begin.
  return true;
}

bool GestureActivation::activateMouseHold(platform::Point at, platform::Point quartzPoint) {
  const State state = host_.dictationState();
  // No window context is checked on this path; the match against the stored destination decides.
  if (state == State::recording) return pasteUsingRecordingGesture(quartzPoint, GestureActivationTrigger::mouseHold);
  // The shared path tests this again. Testing here first means the update prompt is shown even
  // when no window lies under the pointer, where the lookup below would return early.
  if (updateBlocks()) {
    if (updateAdmission_.showRequiredUpdate) updateAdmission_.showRequiredUpdate();
    return false;
  }
  const auto identity =
      TrackpadWindowIdentityPolicy::identity(quartzPoint, desktop_.windowInfo, desktop_.facilities.workspace);
  if (!identity) return false;
  // A hold brings no captured context, so one is built from the window found just now. Its age is
  // close to zero, and the shared checks then catch a window that changes from here on.
  const TrackpadGestureContext context{.quartzPoint = quartzPoint,
                                       .capturedAtUptime = desktop_.clock.systemUptimeSeconds(),
                                       .windowOwnerPID = identity->pid,
                                       .windowNumber = identity->number};
  return activateProductionTrackpadDoubleTap(at, quartzPoint, context, GestureActivationTrigger::mouseHold);
}

// Proves that the gesture landed on the very field this recording belongs to. Anything missing or
// unreadable counts as a mismatch, so a doubtful gesture does not paste.
bool GestureActivation::recordingGestureDestinationMatches(platform::Point quartzPoint) {
  if (host_.dictationState() != State::recording) return false;
  // A focus task still held means an activation is unsettled, and pasting now could cross with it.
  if (host_.insertionInFlight() || activationFocusTask_) return false;
  if (host_.feedbackRecordingOrSubmission()) return false;
  if (host_.secureEventInputEnabled()) return false;
  if (host_.cursorPresentationSuppressedForOnboarding()) return false;
  const auto destination = targets_.destination();
  if (!destination) return false;
  // The host's lookup needs the point in both coordinate systems; with no AppKit point for it,
  // there is nothing to match.
  const auto appKitPoint = AccessibilitySupport::appKitPoint(desktop_.facilities.screens, quartzPoint);
  if (!appKitPoint) return false;
  const auto candidate = host_.editableDestinationUnderGesture(*appKitPoint, quartzPoint);
  // A field that merely holds focus somewhere is not proof the gesture landed on it.
  if (!candidate || candidate->second == "focused") return false;
  const auto& element = destination->detection.element;
  // A destination without an element cannot be matched. A candidate without one compares unequal
  // to ours and is rejected as well.
  if (!element || candidate->first.detection.element != element) return false;
  const auto& ours = destination->windowServerIdentity;
  const auto& theirs = candidate->first.windowServerIdentity;
  // The window identity must be known on both sides: two unknown identities do not count as equal.
  if (!ours || !theirs || !(*ours == *theirs)) return false;
  // Being the same element is not enough; it must also hold the input context at this moment.
  if (!AccessibilitySupport::ownsInputContext(desktop_.facilities, *element)) return false;
  if (!host_.transcriptHistoryShowsLivePage()) return false;
  return !host_.feedbackActiveInSession();
}

// Returns true once the host has been asked to paste. A rejected gesture leaves the recording as
// it was, since the host is not called.
bool GestureActivation::pasteUsingRecordingGesture(platform::Point quartzPoint, GestureActivationTrigger trigger) {
  if (!recordingGestureDestinationMatches(quartzPoint)) {
    logLine("[GesturePaste] phase=rejected reason=original_destination_not_verified");
    return false;
  }
  logLine(std::string("[GesturePaste] phase=accepted trigger=") + rawText(trigger));
  // Counts as the control bubble's primary button: the recording finishes
  // into the field.
  host_.pasteUsingRecordingGesture(quartzPoint, trigger);
  return true;
}

// ---- The two roads -------------------------------------------------------------------

void GestureActivation::presentAcceptedGesture(platform::Point appKitPoint) {
  // Stored before the host prepares its surface, so code that reads the cursor during that call
  // gets this gesture's point.
  productActivationCursor_ = appKitPoint;
  // The surface's preparation is main-thread work a stall report names.
  MainActorOperation::measure("startup_presentation", [&] { host_.prepareTranscriptSurface(appKitPoint); });
}

void GestureActivation::acceptEditable(const EditableDestination& destination, platform::Point appKitPoint,
                                       GestureActivationTrigger trigger) {
  // Clearing the opaque target before storing the field keeps the two from being set together;
  // acceptOpaque does the reverse.
  targets_.setOpaqueIBeamTarget(std::nullopt);
  targets_.setDestination(destination);
  commitActivationPresentation(true);
  // A destination without a target gives false, and the call below then also lifts a suppression
  // left by an earlier gesture.
  const bool suppressSend = destination.target && host_.sendSuppressedFor(*destination.target);
  host_.setSendActionSuppressed(suppressSend);
  presentAcceptedGesture(appKitPoint);
  logLine(std::string("[TrackpadGesture] activation=accepted action=dictate_to_editable_field gesture=") +
          gestureWord(trigger) + " reminderRequired=false");
  // Comes last because the target, the committed phase, the send suppression and the surface have
  // to be in place when the host begins.
  host_.startGestureDictation(trigger);
}

bool GestureActivation::acceptOpaque(const OpaqueIBeamTarget& target, platform::Point appKitPoint,
                                     GestureActivationTrigger trigger) {
  // Made before the commit and the surface preparation so their time is counted. Committing leaves
  // the trace alone, and acceptedAttempt picks it up.
  pendingGestureLatency_ = acceptedGestureTrace(desktop_.clock);
  // Required by startOpaqueIBeamRecording, which refuses to record while an editable destination
  // is set.
  targets_.setDestination(std::nullopt);
  targets_.setOpaqueIBeamTarget(target);
  commitActivationPresentation(true);
  host_.setSendActionSuppressed(false);
  presentAcceptedGesture(appKitPoint);
  logLine(std::string("[OpaqueIBeamCapture] action=accepted gesture=") + gestureWord(trigger) +
          " targetPID=" + std::to_string(target.processIdentifier) +
          " windowID=" + std::to_string(target.window.windowID));
  if (startOpaqueIBeamRecording(trigger)) return true;
  // A committed activation that will never record must not hold the phase
  // (and the update admission) until some unrelated event clears it.
  pendingGestureLatency_.reset();
  host_.cancelCommittedActivation(std::string("target_changed"));
  return false;
}

// Opens a new activation and makes the previous one stale. If the counter was 4 it becomes 5, and
// work that still carries 4 fails activationCurrent even though the phase is activationCommitted
// again.
void GestureActivation::commitActivationPresentation(bool recordsApplicationFamiliarity) {
  host_.dropCursorMessage(recordsApplicationFamiliarity);
  ++activationGeneration_;
  // The handle is needed for the cancel, so the task is cancelled before the slot is emptied.
  cancelTask(activationFocusTask_);
  setActivationFocusTask(std::nullopt);
  activationTargetFocusCommitted_ = false;
  // Set last, so the admission is reevaluated with the old task and focus flag already cleared.
  setInteractionPhase(GestureInteractionPhase::activationCommitted);
}

bool GestureActivation::startOpaqueIBeamRecording(GestureActivationTrigger activationTrigger) {
  // Asked again because host calls have run since admission, and an update may have become due
  // meanwhile.
  if (updateBlocks()) {
    if (updateAdmission_.showRequiredUpdate) updateAdmission_.showRequiredUpdate();
    return false;
  }
  // Read back from the shared targets instead of being passed in, so a target dropped during the
  // presentation is noticed here.
  const auto target = targets_.opaqueIBeamTarget();
  const bool idle = host_.dictationState() == State::idle;
  // An opaque recording needs the committed phase, no editable destination, an opaque target and
  // an idle dictation. Failing any of these leaves the activity state and the phase untouched, and
  // acceptOpaque then cancels the commitment.
  if (interactionPhase_ != GestureInteractionPhase::activationCommitted || targets_.destination() || !target ||
      !idle) {
    logLine("[OpaqueIBeamCapture] action=rejected reason=invalid_recording_state", DiagnosticLevel::warning);
    return false;
  }
  host_.setActivityState(BubbleActivityState::starting);
  setInteractionPhase(GestureInteractionPhase::recording);
  // Takes the pending trace, so the attempt is timed from the gesture's acceptance and not from
  // here.
  auto attempt = acceptedAttempt(desktop_.clock.referenceDateSeconds(), activationTrigger);
  host_.clearPendingSubmission();
  logLine("[OpaqueIBeamCapture] id=" + attempt.id() + " phase=recording_started targetKind=opaque_ibeam gesture=" +
          gestureWord(activationTrigger) + " targetPID=" + std::to_string(target->processIdentifier));
  host_.startDictation(std::move(attempt));
  return true;
}

// Last step of an activation whose field has been given focus. It confirms the focus, retires the
// committed phase's work and hands a new attempt to the host.
void GestureActivation::finishGestureActivation(const Detection& detection, const AXElement& target,
                                                const std::string& focusStage, bool syntheticClick,
                                                GestureActivationTrigger activationTrigger) {
  // Used only for the log line at the end, where a missing identifier is written as none.
  const auto processIdentifier = AccessibilitySupport::processIdentifier(desktop_.facilities.accessibility, target);
  // Focus can have moved since it was requested, and the words would then go elsewhere. The
  // commitment is cancelled with an error sound before any attempt is created.
  if (!fieldHasExistingFocus(desktop_.facilities, target)) {
    host_.setActivityState(BubbleActivityState::idle);
    host_.cancelCommittedActivation(std::string("target_changed"));
    host_.playErrorSound(std::string("gesture_target_changed_after_focus"));
    return;
  }
  // No work of the committed phase may outlive the start.
  ++activationGeneration_;
  auto attempt = acceptedAttempt(desktop_.clock.referenceDateSeconds(), activationTrigger);
  host_.setActivityState(BubbleActivityState::starting);
  logLine("[DictationLatency] attempt=" + attempt.id() + " phase=immediate_ui_feedback elapsedMilliseconds=0");
  host_.clearPendingSubmission();
  // Given the target before the dictation starts, while the field is known to hold focus.
  host_.prepareLastDictationRecovery(target);
  // With the phase no longer activationCommitted, activationCurrent is false for any generation.
  setInteractionPhase(GestureInteractionPhase::recording);

  // Assigned on each start that gets this far, so an ordinary dictation overwrites what an earlier
  // practice left behind.
  onboardingPracticeAttempt_ = host_.onboardingPractice();
  if (onboardingPracticeAttempt_) {
    logLine("[OnboardingFlow] flow=" + onboardingPracticeAttempt_->flowID + " exercise=" +
            (onboardingPracticeAttempt_->exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal") +
            " stage=activation_committed state=idle");
  }
  logLine(std::string("[Activation] transition=committed_to_starting trigger=") + rawText(activationTrigger) +
          " indicatorReceivedInput=false focusStage=" + focusStage + " syntheticDocumentClick=" +
          boolText(syntheticClick) + " app=" + detection.appName.value_or("unknown") +
          " targetPID=" + (processIdentifier ? std::to_string(*processIdentifier) : std::string("none")));
  // The attempt is moved away here, so the log lines that need its id have to come earlier.
  host_.startDictation(std::move(attempt));
}

DictationAttempt GestureActivation::acceptedAttempt(double requestedAt, GestureActivationTrigger trigger) {
  // The exchange empties the slot, so a trace serves one attempt only. When none is pending a new
  // one is made, and the timing then starts at this call.
  auto trace = std::exchange(pendingGestureLatency_, nullptr);
  if (!trace) trace = acceptedGestureTrace(desktop_.clock);
  return DictationAttempt::acceptedGesture(attemptTrigger(trigger), targets_.verifiedTranscriptDestination(),
                                           requestedAt, std::move(trace));
}

// ---- State ------------------------------------------------------------------------------

bool GestureActivation::activationCurrent(uint64_t generation) const {
  // Both halves matter: the phase rejects work after a reset or a start, and the generation
  // rejects work of an older commitment once a newer one has set the same phase.
  return interactionPhase_ == GestureInteractionPhase::activationCommitted && generation == activationGeneration_;
}

// Phase changes go through here. Assigning the field directly would leave the update admission
// with a decision based on the old phase.
void GestureActivation::setInteractionPhase(GestureInteractionPhase phase) {
  interactionPhase_ = phase;
  updateAdmission_.reevaluate();
}

// Replaces the handle without cancelling the old task; callers that drop a running one call
// cancelTask first.
void GestureActivation::setActivationFocusTask(std::optional<TaskHandle> task) {
  activationFocusTask_ = std::move(task);
  updateAdmission_.reevaluate();
}

void GestureActivation::setPendingGestureLatency(std::shared_ptr<DictationLatencyTrace> trace) {
  pendingGestureLatency_ = std::move(trace);
}

void GestureActivation::resetActivation() {
  // Raised before the cancel, so a callback that still runs finds its generation out of date.
  ++activationGeneration_;
  cancelTask(activationFocusTask_);
  setActivationFocusTask(std::nullopt);
  // A trace kept past the end of its gesture would time the next one from
  // the wrong moment.
  pendingGestureLatency_.reset();
  activationTargetFocusCommitted_ = false;
  setInteractionPhase(GestureInteractionPhase::hidden);
}

// Clears the same state as resetActivation except for the interaction phase, which stays as it is.
// The raised generation is enough to make the abandoned work stale.
void GestureActivation::abandonCommittedActivation(const std::string& reason) {
  pendingGestureLatency_.reset();
  ++activationGeneration_;
  cancelTask(activationFocusTask_);
  setActivationFocusTask(std::nullopt);
  activationTargetFocusCommitted_ = false;
  logLine("[Activation] state=cancelled reason=" + reason);
}

// Generation, phase and pending trace stay as they are, unlike in resetActivation, so this does
// not by itself end the activation.
void GestureActivation::cancelActivationFocus() { cancelTask(activationFocusTask_); }

}  // namespace rz
