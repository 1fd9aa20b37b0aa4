/*
 * Moves focus to the field an accepted gesture chose and, once focus is confirmed, hands the start
 * to the activation. A field that already has focus is finished at once with its selection kept;
 * otherwise a coroutine on the main thread tries to focus it and, on failure, looks the field up
 * again at the original point and retries once. The coroutine can outlive its owner, so after each
 * attempt it locks a weak handle again and rechecks cancellation, activation generation and
 * remembered field before going on. The phase must be activationCommitted and a destination stored
 * before a commitment can begin.
 */
#include "coordination/GestureFocusCommitment.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "coordination/GestureObjects.h"
#include "foundation/Diagnostics.h"
#include "foundation/DictationLatencyTrace.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "services/AppUpdateAdmission.h"

namespace rz {

namespace {

void logLine(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level);
}

const char* boolText(bool value) { return value ? "true" : "false"; }
// An empty value means the step was never tried, which the log keeps apart from a step that was
// tried and answered false.
std::string optionalBoolText(const std::optional<bool>& value) { return value ? boolText(*value) : "not_attempted"; }

// Seventeen significant digits let the logged text be read back as the same double, so 0.1 appears
// as 0.10000000000000001. The longest such text is 24 characters and fits the buffer.
std::string number(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}
std::string pointText(platform::Point point) { return "{" + number(point.x) + ", " + number(point.y) + "}"; }
// Origin 10, 20 with size 300 by 40 reads {{10, 20}, {300, 40}}.
std::string rectText(platform::Rect rect) {
  return "{" + pointText(rect.origin) + ", {" + number(rect.size.width) + ", " + number(rect.size.height) + "}}";
}

// All four edges count as inside: with origin x 10 and width 100, both 10 and 110 are accepted.
bool contains(platform::Rect rect, platform::Point point) {
  return point.x >= rect.origin.x && point.x <= rect.origin.x + rect.size.width && point.y >= rect.origin.y &&
         point.y <= rect.origin.y + rect.size.height;
}

// Posts to the coroutine's own executor and resumes from there, which gives other work queued on
// it a chance to run first.
platform::Task<void> yieldOnce() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The fraction is cut off, not rounded: 0.0129 seconds gives 12.
int64_t elapsedMilliseconds(const platform::Clock& clock, double startedAt) {
  return static_cast<int64_t>((clock.referenceDateSeconds() - startedAt) * 1000);
}

}  // namespace

// What the focus task took with it when it was made.
struct GestureFocusCommitment::Captured {
  Detection detection;
  // The identity the guards compare with the remembered target, so a destination replaced in the
  // meantime stops the task.
  AXElement element;
  uint64_t generation = 0;
  GestureActivationTrigger trigger = GestureActivationTrigger::trackpadDoubleTap;
  // A copy of this handle sits in the activation's slot. Cancelling is seen through it, and
  // finishTask compares the two to learn whether the slot is still this task's.
  TaskHandle task;
};

// self_ owns only a small cell holding this object's address. Tasks get a weak pointer to the
// cell, so their lock fails once the object is destroyed. The referenced collaborators are not
// owned and must outlive this object.
GestureFocusCommitment::GestureFocusCommitment(FocusFacilities focus, ActivationTargets& targets,
                                               GestureActivation& activation, AppUpdateAdmission& updateAdmission,
                                               GestureFocusCommitmentHost& host, const platform::Clock& clock)
    : focus_(std::move(focus)),
      targets_(targets),
      activation_(activation),
      updateAdmission_(updateAdmission),
      host_(host),
      clock_(clock),
      self_(std::make_shared<GestureFocusCommitment*>(this)) {}

GestureFocusCommitment::~GestureFocusCommitment() = default;

bool GestureFocusCommitment::updateBlocks() const {
  return updateAdmission_.startupCheckPending || updateAdmission_.requiresUpdate || updateAdmission_.restartCommitted;
}

// Compares the four edges rather than origin and size, so small shifts in both cannot add up
// unnoticed. With a tolerance of 2, a saved span of 100 to 300 matches 102 to 302, but x 102 with
// width 201 ends at 303 and fails. A missing frame never matches.
bool GestureFocusCommitment::framesDescribeSameControl(const std::optional<platform::Rect>& saved,
                                                       const std::optional<platform::Rect>& refreshed,
                                                       double edgeTolerance) {
  if (!saved || !refreshed) return false;
  const auto near = [edgeTolerance](double a, double b) { return std::abs(a - b) <= edgeTolerance; };
  return near(saved->origin.x, refreshed->origin.x) && near(saved->origin.y, refreshed->origin.y) &&
         near(saved->origin.x + saved->size.width, refreshed->origin.x + refreshed->size.width) &&
         near(saved->origin.y + saved->size.height, refreshed->origin.y + refreshed->size.height);
}

// Ends in one of three ways: refused, finished synchronously because the field already has focus,
// or continued in runFocusTask with the slot marking it as in progress.
void GestureFocusCommitment::startGestureDictation(GestureActivationTrigger activationTrigger) {
  if (updateBlocks()) {
    if (updateAdmission_.showRequiredUpdate) updateAdmission_.showRequiredUpdate();
    return;
  }
  const auto destination = targets_.destination();
  if (activation_.interactionPhase() != GestureInteractionPhase::activationCommitted || !destination) {
    logLine("[Activation] state=rejected reason=not_committed", DiagnosticLevel::warning);
    return;
  }
  // A trace kept from the gesture's acceptance is reused so its earlier timestamps survive;
  // without one, acceptance is marked as of now.
  if (!activation_.pendingGestureLatency()) {
    auto trace = std::make_shared<DictationLatencyTrace>(clock_);
    trace->mark(DictationLatencyTrace::Stage::gestureAccepted);
    activation_.setPendingGestureLatency(std::move(trace));
  }
  // One commitment runs at a time. A second request leaves the running task and its activation
  // untouched.
  if (activation_.activationFocusTask()) {
    logLine("[GestureActivation] activation=ignored reason=focus_commit_in_progress");
    return;
  }
  // A detection always carries its element; a destination without one
  // cannot be focused and is treated as a field that went away.
  const auto element = destination->target ? destination->target : destination->detection.element;
  if (!element || !AccessibilitySupport::ownsInputContext(focus_.desktop, *element)) {
    host_.cancelCommittedActivation("target_changed");
    host_.playErrorSound("gesture_target_changed_before_activation");
    return;
  }
  // Tested before any focus work, because setting focus or clicking could move a caret the user
  // has already placed.
  const bool alreadyFocused = fieldHasExistingFocus(focus_.desktop, *element);
  logLine(std::string("[GestureActivation] focusCommit requested trigger=") + rawText(activationTrigger) +
          " alreadyFocused=" + boolText(alreadyFocused));

  if (alreadyFocused) {
    const auto snapshot = AccessibilitySupport::insertionDiagnosticSnapshot(focus_.desktop, *element);
    ActivationCaretPlacementReport report;
    report.action = DictationActivationCaretAction::preserveExistingSelection;
    report.selectionAfter = snapshot.selectedRange;
    // The destination is read again and compared, so the selection is not written onto a different
    // field. The changed copy goes back through the setter, which runs the owner's change
    // handling.
    auto current = targets_.destination();
    if (current && current->target == element) {
      current->activationSelection = snapshot.selectedRange;
      targets_.setDestination(std::move(current));
    }
    logLine(std::string("[GestureCaretPlacement] trigger=") + rawText(activationTrigger) + " " +
            report.diagnosticDescription());
    activation_.setActivationTargetFocusCommitted(true);
    activation_.finishGestureActivation(destination->detection, *element, "already_focused", false, activationTrigger);
    return;
  }

  host_.setActivityState(BubbleActivityState::starting);
  Captured captured{destination->detection, *element, activation_.activationGeneration(), activationTrigger, {}};
  // The slot is filled before the spawn, so a task that finishes early finds its own handle there
  // and can clear it. It also has to come before captured is moved away.
  activation_.setActivationFocusTask(captured.task);
  platform::spawnOnMain(runFocusTask(self_, std::move(captured)));
}

// Asked again after each focus attempt, since the activation may have been cancelled, superseded
// or pointed at another field while the task was suspended. The element passed must be the one
// currently remembered, which after a refresh is the new one.
bool GestureFocusCommitment::guardsHold(const TaskHandle& task, uint64_t generation, const AXElement& element) const {
  if (task.isCancelled() || !activation_.activationCurrent(generation)) return false;
  const auto destination = targets_.destination();
  return destination && destination->target == element;
}

// Called on each exit taken while the owner still exists. A slot left filled would make
// startGestureDictation ignore later gestures as already in progress.
void GestureFocusCommitment::finishTask(const TaskHandle& task) {
  // A newer commitment owns the slot once this task was replaced.
  if (activation_.activationFocusTask() == task) activation_.setActivationFocusTask(std::nullopt);
}

platform::Task<void> GestureFocusCommitment::runFocusTask(std::weak_ptr<GestureFocusCommitment*> weak,
                                                          Captured captured) {
  auto self = weak.lock();
  if (!self) co_return;
  // Copied into the coroutine frame because the owner may be gone while the attempt is suspended.
  // The clock is only referenced and is read before the owner is locked again, so it must outlive
  // the task.
  FocusFacilities focus = (*self)->focus_;
  const platform::Clock& clock = (*self)->clock_;
  const std::string trigger = rawText(captured.trigger);
  // Holding the cell does not keep the owner alive. Kept across an await, it would let a later
  // lock succeed and yield the address of a destroyed object.
  self.reset();  // held only across synchronous stretches

  const double startedAt = clock.referenceDateSeconds();
  const auto first = co_await FocusCommitment::focusEditorAfterActivation(
      focus, captured.element, captured.detection.screenPoint, true, captured.task.token());
  // Measured before the yield, so time spent waiting in the queue is not counted as focus time.
  const int64_t elapsed = elapsedMilliseconds(clock, startedAt);
  co_await yieldOnce();

  self = weak.lock();
  if (!self) co_return;
  GestureFocusCommitment* owner = *self;
  // A stale task only gives up its slot. It plays no sound and cancels nothing, because a newer
  // activation may be current by now.
  if (!owner->guardsHold(captured.task, captured.generation, captured.element)) {
    owner->finishTask(captured.task);
    co_return;
  }
  const auto& desktop = focus.desktop;
  const bool clicked = first.targetClickDispatched.value_or(false);
  const auto targetFrame = AccessibilitySupport::frame(desktop.accessibility, captured.element);
  logLine("[GestureFocusTrace] phase=before " + first.initialFocus.diagnosticDescription());
  logLine(std::string("[GestureFocusTrace] phase=direct setterAccepted=") + boolText(first.directSetterAccepted) + " " +
          first.directFocus.diagnosticDescription());
  logLine("[GestureFocusTrace] phase=activation accepted=" + optionalBoolText(first.activationAccepted) +
          " retrySetterAccepted=" + optionalBoolText(first.retrySetterAccepted));
  logLine(std::string("[GestureFocusTrace] phase=target_click permitted=") + boolText(first.targetClickPermitted) +
          " dispatched=" + optionalBoolText(first.targetClickDispatched) +
          " point=" + pointText(captured.detection.screenPoint) +
          " targetFrame=" + (targetFrame ? rectText(*targetFrame) : std::string("unavailable")) +
          " elapsedMilliseconds=" + std::to_string(elapsed) + " " + first.finalFocus.diagnosticDescription() + " " +
          AccessibilitySupport::systemFocusIdentityDiagnosticDescription(desktop.accessibility) + " " +
          AccessibilitySupport::autocompleteFocusDiagnosticDescription(desktop, captured.element));
  const bool firstConfirmed = first.stage != ActivationFocusStage::failed;
  logLine("[GestureActivation] focusCommit initialResult trigger=" + trigger + " stage=" + rawText(first.stage) +
          " confirmed=" + boolText(firstConfirmed) + " syntheticClick=" + boolText(clicked));

  // These four start from the first attempt and are replaced together when the retry succeeds, so
  // the caret placement and the start below use the element that really took focus.
  bool confirmed = firstConfirmed;
  std::string stage = rawText(first.stage);
  AXElement element = captured.element;
  Detection detection = captured.detection;
  if (!firstConfirmed) {
    stage = "failed";
    const auto refreshed = owner->refreshActivationTargetAfterFailedFocus(captured.element, captured.detection);
    if (refreshed) {
      self.reset();
      const auto retry = co_await FocusCommitment::focusEditorAfterActivation(focus, *refreshed, std::nullopt, true,
                                                                              captured.task.token());
      self = weak.lock();
      if (!self) co_return;
      owner = *self;
      // The refresh stored the new element as the remembered target, so the guard compares with
      // that one. Comparing with the captured element would reject each retry whose identity
      // changed.
      if (!owner->guardsHold(captured.task, captured.generation, *refreshed)) {
        owner->finishTask(captured.task);
        co_return;
      }
      logLine(std::string("[GestureFocusTrace] phase=target_refresh_retry identityChanged=") +
              boolText(!(*refreshed == captured.element)) + " stage=" + rawText(retry.stage) +
              " directSetterAccepted=" + boolText(retry.directSetterAccepted) + " " +
              retry.finalFocus.diagnosticDescription() + " " +
              AccessibilitySupport::systemFocusIdentityDiagnosticDescription(desktop.accessibility));
      if (retry.stage != ActivationFocusStage::failed) {
        confirmed = true;
        stage = std::string("target_refresh_") + rawText(retry.stage);
        element = *refreshed;
        // Takes up the detection the refresh stored, with its new element, role and evidence.
        if (const auto destination = owner->targets_.destination()) detection = destination->detection;
      }
    }
  }
  logLine("[GestureActivation] focusCommit result trigger=" + trigger + " stage=" + stage +
          " confirmed=" + boolText(confirmed) + " syntheticClick=" + boolText(clicked));

  // The slot is freed before the start, which may begin another commitment.
  owner->finishTask(captured.task);
  // The slot is already free here, so the cancelled activation leaves nothing behind that would
  // block the next gesture.
  if (!confirmed) {
    owner->host_.setActivityState(BubbleActivityState::idle);
    owner->host_.cancelCommittedActivation("target_changed");
    owner->host_.playErrorSound("gesture_focus_failed_after_" + trigger);
    co_return;
  }
  // The caret is placed and the resulting selection stored before the start, so the dictation
  // begins with the selection the field has now.
  const auto report = FocusCommitment::placeCaretForDictationActivation(desktop, element, false);
  auto current = owner->targets_.destination();
  if (current && current->target == element) {
    current->activationSelection = report.selectionAfter;
    owner->targets_.setDestination(std::move(current));
  }
  // Only a move to the end whose result could not be verified is logged as a warning; a selection
  // left in place stays a notice.
  const bool unverifiedMove = report.action == DictationActivationCaretAction::moveToEnd && !report.verified();
  logLine("[GestureCaretPlacement] trigger=" + trigger + " " + report.diagnosticDescription(),
          unverifiedMove ? DiagnosticLevel::warning : DiagnosticLevel::notice);
  owner->activation_.setActivationTargetFocusCommitted(true);
  owner->activation_.finishGestureActivation(detection, element, stage, clicked, captured.trigger);
}

// Finds the control again when its Accessibility element may have been replaced. On success it
// also overwrites the remembered destination; on refusal that destination stays as it was and the
// caller reports failure.
std::optional<AXElement> GestureFocusCommitment::refreshActivationTargetAfterFailedFocus(const AXElement& savedTarget,
                                                                                         const Detection& detection) {
  const auto unresolved = [] {
    logLine("[GestureFocusTrace] phase=target_refresh rejected=unresolved_original_point");
    return std::nullopt;
  };
  const auto destination = targets_.destination();
  if (!destination || !(destination->target == savedTarget)) return unresolved();
  const auto& desktop = focus_.desktop;
  // Looks under the gesture's original point, not where the pointer is now, so later movement
  // cannot redirect the dictation.
  const auto hit = AccessibilitySupport::elementAtQuartzPoint(desktop.accessibility, detection.screenPoint);
  if (!hit) return unresolved();
  const auto candidate =
      AccessibilitySupport::editableTarget(desktop, *hit, detection.screenPoint, false,
                                           destination->allowsNonIBeamCursor, AccessibilitySupport::kAncestorDepth);
  // The saved frame is in AppKit coordinates and the gesture point in Quartz ones, so the point is
  // converted before the containment test below.
  const auto appKitPoint = AccessibilitySupport::appKitPoint(desktop.screens, detection.screenPoint);
  if (!candidate || !appKitPoint) return unresolved();

  const AXElement& element = candidate->element;
  const auto pid = AccessibilitySupport::processIdentifier(desktop.accessibility, element);
  const auto window = AccessibilitySupport::owningWindowIdentity(desktop.accessibility, element);
  std::optional<platform::Rect> frame = candidate->interactionFrame;
  if (!frame) {
    if (const auto quartz = AccessibilitySupport::frame(desktop.accessibility, element)) {
      frame = AccessibilitySupport::appKitFrame(desktop.screens, *quartz);
    }
  }
  // The process recorded with the destination is preferred, since the old element may no longer
  // answer. If neither gives one, the refresh is refused.
  const auto expectedPID = destination->capturedProcessIdentifier
                               ? destination->capturedProcessIdentifier
                               : AccessibilitySupport::processIdentifier(desktop.accessibility, savedTarget);
  // An unknown role on either side counts as a mismatch, as does an unknown window below.
  const bool semanticRoleMatches =
      destination->detection.role && candidate->facts.role && *destination->detection.role == *candidate->facts.role;
  const bool geometryMatches = framesDescribeSameControl(destination->frame, frame, kRefreshEdgeTolerance);
  const bool sameWindow = window && destination->windowIdentity && *window == *destination->windowIdentity;
  // Each condition must hold: same process, window and role, nearly the same edges, and the
  // original point inside the saved frame. One unknown value is enough to refuse, so text does not
  // go to a neighbouring control that now lies under the point.
  const bool permitted = destination->frame && pid && expectedPID && *pid == *expectedPID && sameWindow &&
                         semanticRoleMatches && geometryMatches && contains(*destination->frame, *appKitPoint);
  // The value logged as activePID is the expected process, not necessarily the frontmost one.
  logLine(std::string("[GestureFocusTrace] phase=target_refresh permitted=") + boolText(permitted) +
          " identityChanged=" + boolText(!(element == savedTarget)) +
          " activePID=" + (expectedPID ? std::to_string(*expectedPID) : std::string("none")) + " refreshedPID=" +
          (pid ? std::to_string(*pid) : std::string("none")) + " semanticRoleMatches=" + boolText(semanticRoleMatches) +
          " geometryMatches=" + boolText(geometryMatches) + " sameWindow=" + boolText(sameWindow));
  if (!permitted) return std::nullopt;

  EditableDestination refreshed;
  refreshed.detection = Detection{
      .element = element,
      .screenPoint = detection.screenPoint,
      .evidence = candidate->evidence + "; activation target refreshed at original pointer point",
      .role = candidate->facts.role,
      .appName = destination->detection.appName,
      .interactionAppKitFrame = candidate->interactionFrame,
      .allowsNonIBeamCursor = candidate->allowsNonIBeamCursor,
      .verifiedSystemSearch = false,
  };
  refreshed.target = element;
  refreshed.frame = frame;
  refreshed.allowsNonIBeamCursor = candidate->allowsNonIBeamCursor;
  refreshed.capturedProcessIdentifier = pid;
  if (window) refreshed.windowIdentity = static_cast<uint32_t>(*window);
  // The window server identity and activation selection are carried over, because this lookup does
  // not produce them.
  refreshed.windowServerIdentity = destination->windowServerIdentity;
  refreshed.activationSelection = destination->activationSelection;
  // Stored before returning, because the caller's next guard check requires the remembered target
  // to equal the returned element.
  targets_.setDestination(std::move(refreshed));
  return element;
}

}  // namespace rz
