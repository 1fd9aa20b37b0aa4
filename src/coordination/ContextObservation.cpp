/*
 * Turns desktop events into decisions about a prepared dictation target. The configure methods
 * register observers and a pointer tap; their callbacks pass through a shared liveness flag before
 * reaching the reaction methods. Each reaction compares the event with the target held by
 * TargetTracking, then acts through the host, the cursor message or the destination return
 * according to the dictation state. While idle, a mismatch clears the interaction; while
 * recording, the dictation itself goes on and at most its presentation changes. The sequence
 * counters go up once per Space or application change, and the stop methods undo the registrations
 * so that the configure methods can run again.
 */
#include "coordination/ContextObservation.h"

#include "accessibility/CursorClassifier.h"
#include "accessibility/TrackpadWindowIdentity.h"
#include "coordination/CursorMessagePresentation.h"
#include "coordination/RecordingDestinationReturn.h"
#include "foundation/Diagnostics.h"
#include "platform/cursor.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/workspace.h"
#include "ui/controls/ActionHotkeyMonitor.h"

namespace rz {

namespace {

using State = DictationController::State;
using platform::SessionEvent;

std::string pidText(std::optional<int32_t> pid) { return pid ? std::to_string(*pid) : std::string("none"); }
std::string flag(bool value) { return value ? "true" : "false"; }

// Gives the press its name for the source string handed to the floating interface. Whatever is
// neither left nor right is reported as the other button, so callers pass press types alone.
const char* mouseDownWord(uint32_t type) {
  switch (type) {
    case SessionEvent::kLeftMouseDown: return "leftMouseDown";
    case SessionEvent::kRightMouseDown: return "rightMouseDown";
    default: return "otherMouseDown";
  }
}

// Quartz event types for drags with the right and the other buttons. While a button is held the
// system reports drags in place of moves, so without these two the pointer would seem to stand
// still during such a drag.
constexpr uint32_t kRightMouseDragged = 7;
constexpr uint32_t kOtherMouseDragged = 27;

bool isMouseDown(uint32_t type) {
  return type == SessionEvent::kLeftMouseDown || type == SessionEvent::kRightMouseDown ||
         type == SessionEvent::kOtherMouseDown;
}

// Widens a rectangle by the same margin on all four sides, so the size grows by twice the margin.
// With a margin of 2, origin (100, 50) and size 200 x 20 become origin (98, 48) and size 204 x 24.
platform::Rect grown(platform::Rect rect, double by) {
  return {{rect.origin.x - by, rect.origin.y - by}, {rect.size.width + 2 * by, rect.size.height + 2 * by}};
}

}  // namespace

ContextObservation::ContextObservation(Desktop desktop, TargetTracking& targets,
                                       CursorMessagePresentation& cursorMessage,
                                       RecordingDestinationReturn& destinationReturn, ContextObservationHost& host,
                                       platform::TaskRunner& mainThread)
    : desktop_(desktop),
      targets_(targets),
      cursorMessage_(cursorMessage),
      destinationReturn_(destinationReturn),
      host_(host),
      mainThread_(mainThread) {}

// The flag is lowered first, so a callback that still arrives while the observers are being
// removed returns before it touches a member.
ContextObservation::~ContextObservation() {
  *alive_ = false;
  stopFieldInputMonitors();
  stopSpaceTransitionObservability();
  stopApplicationTransitionObservability();
}

std::optional<int32_t> ContextObservation::frontmostProcess() const {
  const auto front = desktop_.facilities.workspace.frontmostApplication();
  if (!front) return std::nullopt;
  return front->processIdentifier();
}

// Works through the sources from the most direct to the least. A destination whose process can't
// be determined doesn't end the search: the opaque target is still asked. An empty answer can
// therefore mean that nothing is prepared or that the owner is unknown, which is why
// activeApplicationDidChange checks separately whether a target exists.
std::optional<int32_t> ContextObservation::preparedTargetProcess(bool readAccessibility) const {
  if (const auto destination = targets_.destination()) {
    if (destination->capturedProcessIdentifier) return destination->capturedProcessIdentifier;
    if (readAccessibility && destination->target) {
      if (const auto pid =
              AccessibilitySupport::processIdentifier(desktop_.facilities.accessibility, *destination->target)) {
        return pid;
      }
    }
  }
  if (const auto& opaque = targets_.opaqueIBeamTarget()) return opaque->processIdentifier;
  return std::nullopt;
}

bool ContextObservation::textCursorShown() const {
  return CursorClassifier::isTextCursor(desktop_.pointer.systemCursor());
}

// ---- Installation -------------------------------------------------------------

void ContextObservation::configureSpaceTransitionObservability() {
  RZ_ASSERT_MAIN_THREAD();
  // The token doubles as the installed mark, so a second call registers nothing. Removal clears
  // it, after which installation is possible again.
  if (activeSpaceChangeToken_) return;
  // The observer captures a plain `this`, which may be gone when queued news is delivered. The
  // weak flag is tested first and covers both cases: the flag freed with its owner, or lowered by
  // a destructor that is still running.
  std::weak_ptr<bool> alive = alive_;
  // The news comes on the desktop's runner, after the main thread's
  // current work.
  activeSpaceObserver_ = desktop_.sessionEvents.addActiveSpaceObserver([this, alive] {
    if (auto live = alive.lock(); live && *live) activeSpaceDidChange();
  });
  // No task stands behind this handle; the registration itself is held by the observer id.
  activeSpaceChangeToken_ = TaskHandle();
  Diagnostics::shared().recordWithRemoteReceipt("[SpaceTransition] observer=installed");
}

void ContextObservation::configureApplicationTransitionObservability() {
  RZ_ASSERT_MAIN_THREAD();
  if (activeApplicationChangeToken_) return;
  std::weak_ptr<bool> alive = alive_;
  activeApplicationObserver_ = desktop_.sessionEvents.addFrontmostApplicationObserver([this, alive](int32_t pid) {
    auto live = alive.lock();
    if (!live || !*live) return;
    std::optional<int32_t> activated;
    std::optional<std::string> bundle;
    // An application that can't be looked up any more leaves both values empty. The change is
    // still reported, and while idle an unknown process counts as having left the target.
    if (const auto application = desktop_.facilities.workspace.application(pid)) {
      activated = application->processIdentifier();
      bundle = application->bundleIdentifier();
    }
    activeApplicationDidChange(activated, bundle);
  });
  activeApplicationChangeToken_ = TaskHandle();
  Diagnostics::shared().recordWithRemoteReceipt("[AppContextTransition] observer=installed");
}

// Sets up two independent parts. The key-down observer is kept only when its tap could be
// installed, so a null observer later means that no hint may be shown. The pointer monitor is
// installed in either case, because the target must follow the mouse even without hints.
void ContextObservation::configureFieldInputObservability(CursorMessagePreDispatchKeyDownObserver::TapOperations taps,
                                                          CursorMessagePreDispatchKeyDownObserver::SignalHandler onSignal) {
  RZ_ASSERT_MAIN_THREAD();
  // Both handles are set together by installPointerMonitor, so either one shows that the
  // installation has been done.
  if (fieldInputGlobalMonitor_ || fieldInputLocalMonitor_) return;
  if (!preDispatchKeyDownObserver_) {
    // The observer is held locally until install succeeds; a failed one is dropped at the end of
    // this block and its pointer is not exposed through the accessor.
    auto observer = std::make_shared<CursorMessagePreDispatchKeyDownObserver>(std::move(taps), std::move(onSignal));
    if (observer->install()) {
      preDispatchKeyDownObserver_ = std::move(observer);
    } else {
      Diagnostics::shared().record(
          "[FieldInput] keyDownObserver=unavailable transport=quartz_event_tap cursorEducation=disabled",
          DiagnosticLevel::error);
    }
  }
  installPointerMonitor();
  Diagnostics::shared().recordWithRemoteReceipt(
      "[FieldInput] observers=installed events=move,drag,click transport=native keyDownTransport=quartz_event_tap "
      "keyDownInstalled=" +
      flag(preDispatchKeyDownObserver_ != nullptr) + " keyDownArmed=false");
}

void ContextObservation::installPointerMonitor() {
  using Stream = platform::SessionEventStream;
  // One bit for each event type the callback wants. The callback treats whatever is not a press as
  // movement, so a type added here that is neither would be handled as a pointer move.
  const uint64_t mask = platform::EventSystem::maskBit(SessionEvent::kLeftMouseDown) |
                        platform::EventSystem::maskBit(SessionEvent::kRightMouseDown) |
                        platform::EventSystem::maskBit(SessionEvent::kOtherMouseDown) |
                        platform::EventSystem::maskBit(SessionEvent::kMouseMoved) |
                        platform::EventSystem::maskBit(SessionEvent::kLeftMouseDragged) |
                        platform::EventSystem::maskBit(kRightMouseDragged) |
                        platform::EventSystem::maskBit(kOtherMouseDragged);
  std::weak_ptr<bool> alive = alive_;
  // The session's stream carries the presses and moves of every
  // application, ours included: one listening tap at its end stands for
  // both monitors, and never changes an event.
  pointerTap_ = desktop_.sessionEvents.createTap(
      Stream::Placement::tail, Stream::Option::listenOnly, mask, mainThread_,
      [this, alive](uint64_t, uint32_t type, const SessionEvent& event) -> std::optional<SessionEvent> {
        auto live = alive.lock();
        // The notices that a tap has been disabled have the highest type numbers and are not
        // pointer events. This comparison drops them before the movement branch below could take
        // their location for a real one.
        if (!live || !*live || type >= SessionEvent::kTapDisabledByTimeout) return std::nullopt;
        // The trackpad hears of a physical click first, so that a tap it is
        // still deciding is rejected whatever the press then does.
        if (type == SessionEvent::kLeftMouseDown) host_.notePrimaryMouseDown(kButtonPressPressure);
        if (isMouseDown(type)) {
          // The program's own focus click must not reach handlePointerMouseDown: arriving while an
          // activation is committed, it could be taken for a press elsewhere and cancel the very
          // activation it belongs to.
          if (event.userData == kActivationFocusClickTag) {
            Diagnostics::shared().recordWithRemoteReceipt(
                "[PointerObservation] ignored synthetic activation-focus click");
            return std::nullopt;
          }
          handlePointerMouseDown(type, event.location);
        } else {
          handlePointerMovement(event.location);
        }
        return std::nullopt;
      });
  // One tap serves both monitors, so these handles merely record that each is installed; the tap
  // is removed through its id.
  fieldInputGlobalMonitor_ = TaskHandle();
  fieldInputLocalMonitor_ = TaskHandle();
}

// ---- Space and application changes ---------------------------------------------------

void ContextObservation::activeSpaceDidChange() {
  RZ_ASSERT_MAIN_THREAD();
  const uint64_t sequence = ++activeSpaceSequence_;
  // The target, the frontmost process, the visibility and the state are read before anything is
  // cleared, so that the log line below describes the moment of the change and not the result of
  // the reset.
  const auto target = preparedTargetProcess();
  const auto frontmost = frontmostProcess();
  const bool capsuleWasVisible = host_.cursorMessageVisible();
  const State state = host_.dictationState();
  // An idle interaction belongs to the Space it was prepared on and is dropped together with its
  // speech preparation. In the other states the dictation is left alone.
  if (state == State::idle) {
    host_.clearInteractionState();
    host_.cancelProviderPreparation("active Space changed");
  }
  // Done in every state: detection work that was based on the previous Space is out of date even
  // when the dictation carries on.
  host_.invalidateDetectorContext("active Space changed sequence=" + std::to_string(sequence));
  Diagnostics::shared().recordWithRemoteReceipt(
      "[SpaceTransition] sequence=" + std::to_string(sequence) +
      " action=" + (state == State::idle ? "cleared_idle_interaction" : "preserved_active_dictation") +
      " cursorMessageWasVisible=" + flag(capsuleWasVisible) + " targetPID=" + pidText(target) +
      " frontmostPID=" + pidText(frontmost) + " dictationState=" + DictationController::stateName(state));
}

// Decides by state. While idle, leaving the target clears the interaction, and with no target yet
// a speech preparation started early is cancelled. While recording, a switch away from the
// destination's process detaches the presentation and a switch back restores it. Other states
// change nothing but the sequence and the log.
void ContextObservation::activeApplicationDidChange(std::optional<int32_t> activatedPID,
                                                    const std::optional<std::string>& activatedBundleIdentifier) {
  RZ_ASSERT_MAIN_THREAD();
  const uint64_t sequence = ++activeApplicationSequence_;
  const auto target = preparedTargetProcess();
  const bool controlWasVisible = host_.controlBubbleVisible();
  const bool capsuleWasVisible = host_.cursorMessageVisible();
  const bool targetPrepared = targets_.destination() || targets_.opaqueIBeamTarget();
  const State state = host_.dictationState();
  // While idle, doubt counts as leaving. With target process 500, activating 612 clears the
  // interaction and activating 500 keeps it; if either process is unknown, it is cleared as well.
  const bool leavesTarget = targetPrepared && state == State::idle && (!target || !activatedPID || *target != *activatedPID);

  std::string action = "preserved";
  if (state == State::idle) {
    if (leavesTarget) {
      host_.clearInteractionState();
      host_.cancelProviderPreparation("active application changed");
      host_.invalidateDetectorContext("active application changed sequence=" + std::to_string(sequence));
      // The branch below covers a text cursor that has started speech preparation before any
      // target was confirmed. There is no interaction to reset then, only the preparation and the
      // detector's context.
      action = "cleared_idle_interaction";
    } else if (!targetPrepared && host_.holdsCursorIntentPreparation()) {
      host_.cancelProviderPreparation("active application changed before target confirmation");
      host_.invalidateDetectorContext("active application changed during cursor prewarm sequence=" +
                                      std::to_string(sequence));
      action = "cancelled_cursor_prewarm";
    }
  } else if (state == State::recording) {
    // Only an editable destination follows its application; an opaque
    // target is never detached by a switch.
    const bool hasDestination = targets_.destination().has_value();
    // Here doubt counts as staying, the reverse of the idle rule: both processes must be known and
    // differ before a running recording is detached, so a failed lookup can't disturb it.
    if (hasDestination && target && activatedPID && *activatedPID != *target) {
      // A correlation still waiting for its outcome is settled by this notification. It is
      // cancelled before the new presentation, and the log line is written only if one was in fact
      // pending.
      if (destinationReturn_.cancelPendingCorrelation()) {
        Diagnostics::shared().recordWithRemoteReceipt(
            "[RecordingAppSwitchCorrelation] phase=resolved result=detached_app_switch transport=workspace_notification "
            "sourcePID=" + std::to_string(*target) + " frontmostPID=" + std::to_string(*activatedPID));
      }
      destinationReturn_.presentRecordingDestinationReturn(activatedPID);
      // The next branch is the way back: the source application is in front again and the return
      // presentation is still showing. Without that second condition, each activation of the
      // source would restore a field presentation that had not been replaced.
      action = "detached_recording";
    } else if (destinationReturn_.destinationReturnPresentationIsActive() && target && activatedPID &&
               *activatedPID == *target) {
      destinationReturn_.restoreRecordingFieldPresentation("source_application_frontmost");
    }
  }
  // Read again because the branches above may have hidden or shown the bubble. After a clear, the
  // idle overlay is logged as hidden whatever this value says.
  const bool controlVisibleAfter = host_.controlBubbleVisible();
  const std::string overlay =
      action == "cleared_idle_interaction" ? "hidden" : (controlVisibleAfter ? "visible" : "hidden");
  Diagnostics::shared().recordWithRemoteReceipt(
      "[AppContextTransition] sequence=" + std::to_string(sequence) + " action=" + action +
      " bubbleWasVisible=" + flag(controlWasVisible || capsuleWasVisible) +
      " bubbleWindowWasVisible=" + flag(controlWasVisible) + " cursorMessageWasVisible=" + flag(capsuleWasVisible) +
      " targetPID=" + pidText(target) + " activatedPID=" + pidText(activatedPID) +
      " activatedBundle=" + activatedBundleIdentifier.value_or("unknown") + " idleOverlay=" + overlay +
      " bubbleVisibleAfter=" + flag(controlVisibleAfter) + " dictationState=" + DictationController::stateName(state));
}

// ---- Keyboard -------------------------------------------------------------------------

void ContextObservation::installActionHotkeys(std::shared_ptr<ActionHotkeyMonitor> monitor, bool dictationUnderWay) {
  // The first monitor that installs is kept and later ones are ignored until stopActionHotkeys. A
  // failed install stores nothing, so another attempt remains possible.
  if (actionHotkeyMonitor_) return;
  if (!monitor->install()) {
    Diagnostics::shared().record("[ActionHotkey] event=unavailable", DiagnosticLevel::warning);
    return;
  }
  // The flag is set before updateEnabled, so that the call works from the current dictation state
  // and not from the monitor's initial one.
  monitor->active = dictationUnderWay;
  monitor->updateEnabled();
  actionHotkeyMonitor_ = std::move(monitor);
}

bool ContextObservation::handleObservedKeyboardEvent(uint32_t quartzEventType) {
  RZ_ASSERT_MAIN_THREAD();
  if (quartzEventType != SessionEvent::kKeyDown) return false;
  return cursorMessage_.handleObservedKeyDown();
}

void ContextObservation::handlePreDispatchKeyDownObservationLoss(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  cursorMessage_.handleObservationLoss(reason);
}

// ---- Pointer --------------------------------------------------------------------------

void ContextObservation::handlePointerMovement(std::optional<platform::Point> quartzPoint) {
  RZ_ASSERT_MAIN_THREAD();
  const auto appKit =
      quartzPoint ? AccessibilitySupport::appKitPoint(desktop_.facilities.screens, *quartzPoint) : std::nullopt;
  if (!appKit) return;
  // Comes before the state check because what follows the pointer has to do so during a dictation
  // too, while the target rules below apply only to an idle, prepared target.
  host_.pointerMoved(*appKit);
  if (host_.dictationState() != State::idle || host_.interactionPhase() != GestureInteractionPhase::targetPrepared) {
    return;
  }
  if (const auto destination = targets_.destination()) {
    // The 2-point margin keeps the target when the pointer trembles on the frame's edge: a field
    // starting at x = 100 still holds at 98.5. A destination without a known frame counts as left.
    const bool inside = destination->frame && grown(*destination->frame, 2).contains(*appKit);
    // Inside the frame, the text cursor must still be showing, unless the destination is marked as
    // usable with another cursor. Each accepted move starts the hint's wait anew, so the hint
    // appears only once the pointer rests.
    if (inside && (textCursorShown() || destination->allowsNonIBeamCursor)) {
      cursorMessage_.restartPendingDwell(*appKit);
      return;
    }
    // Read before the reset, which may hide the message; otherwise the log line would be lost.
    const bool capsuleWasVisible = host_.cursorMessageVisible();
    host_.clearInteractionState();
    if (capsuleWasVisible) {
      Diagnostics::shared().recordWithRemoteReceipt(
          "[CursorMessageCapsule] state=hidden message=dictation_one_finger_double_tap "
          "reason=pointer_left_verified_target");
    }
    return;
  }
  const auto& opaque = targets_.opaqueIBeamTarget();
  if (!opaque) return;
  const auto window = TrackpadWindowIdentityPolicy::identity(*quartzPoint, desktop_.windowList,
                                                             desktop_.facilities.workspace);
  // An opaque target has no field frame to test, so its identity rests on all of these together:
  // its process is in front, the window under the pointer has the same process and number, the
  // point lies within the window's bounds plus 2, and the text cursor shows. The window number
  // matters because one application can have several windows.
  const bool kept = frontmostProcess() == opaque->processIdentifier && window &&
                    window->pid == opaque->processIdentifier &&
                    window->number == static_cast<int64_t>(opaque->window.windowID) &&
                    grown(opaque->window.bounds, 2).contains(*quartzPoint) && textCursorShown();
  if (kept) {
    cursorMessage_.restartPendingDwell(*appKit);
  } else {
    host_.clearInteractionState();
  }
}

void ContextObservation::handlePointerMouseDown(uint32_t eventType, std::optional<platform::Point> quartzPoint) {
  RZ_ASSERT_MAIN_THREAD();
  const auto appKit =
      quartzPoint ? AccessibilitySupport::appKitPoint(desktop_.facilities.screens, *quartzPoint) : std::nullopt;
  if (!appKit) return;
  // Stays empty when no window can be identified under the press; the floating interface then
  // decides from the point alone.
  std::optional<int32_t> clickedWindowPID;
  if (const auto window =
          TrackpadWindowIdentityPolicy::identity(*quartzPoint, desktop_.windowList, desktop_.facilities.workspace)) {
    clickedWindowPID = window->pid;
  }
  // The floating interface is asked first, since a press on a bubble must not count as a press
  // elsewhere and abandon the activation. A right press arrives there as "mouse_rightMouseDown".
  if (host_.floatingInterfaceTakesPress(std::string("mouse_") + mouseDownWord(eventType), *appKit,
                                        clickedWindowPID)) {
    return;
  }
  // A press elsewhere between a gesture's acceptance and the start of
  // recording abandons the activation.
  if (host_.dictationState() == State::idle &&
      host_.interactionPhase() == GestureInteractionPhase::activationCommitted) {
    host_.cancelCommittedActivation("target_changed");
  }
}

// ---- Removal --------------------------------------------------------------------------

void ContextObservation::stopActionHotkeys() {
  if (actionHotkeyMonitor_) actionHotkeyMonitor_->stop();
  actionHotkeyMonitor_.reset();
}

// Takes down the tap, the key-down observer and both marks together, so that
// configureFieldInputObservability can install again. Termination and the destructor may both come
// here.
void ContextObservation::stopFieldInputMonitors() {
  cancelTask(fieldInputGlobalMonitor_);
  cancelTask(fieldInputLocalMonitor_);
  // The id is taken out of the member before the call, so a repeated stop finds none and the same
  // tap is not invalidated twice.
  if (pointerTap_) desktop_.sessionEvents.invalidateTap(*std::exchange(pointerTap_, std::nullopt));
  if (preDispatchKeyDownObserver_) preDispatchKeyDownObserver_->stop();
  fieldInputGlobalMonitor_.reset();
  fieldInputLocalMonitor_.reset();
  preDispatchKeyDownObserver_.reset();
}

void ContextObservation::stopSpaceTransitionObservability() {
  // Clearing the id as it is handed over makes removal happen once. The token goes too, since a
  // token left behind would block a later installation.
  if (activeSpaceObserver_) desktop_.sessionEvents.removeObserver(*std::exchange(activeSpaceObserver_, std::nullopt));
  cancelAndClearTask(activeSpaceChangeToken_);
}

void ContextObservation::stopApplicationTransitionObservability() {
  if (activeApplicationObserver_) {
    desktop_.sessionEvents.removeObserver(*std::exchange(activeApplicationObserver_, std::nullopt));
  }
  cancelAndClearTask(activeApplicationChangeToken_);
}

}  // namespace rz
