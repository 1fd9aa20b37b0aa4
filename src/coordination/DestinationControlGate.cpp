/*
 * Holds a control's action until keyboard focus is back in the recording's field, or lets it run
 * straight away when no wait is needed. perform makes that choice from the dictation state, the
 * destination's process and the current focus, then starts a return through the FocusReturn
 * dependency and stores its task in focusTask_. The result comes back to finishFocusReturn, which
 * asks the host again for state and destination before it runs the action or reports the block.
 * focusTask_ marks the return in flight, and lifetime_ lets a late completion find out that the
 * gate is gone.
 */
#include "coordination/DestinationControlGate.h"

#include "accessibility/DestinationReturnFocusCoordinator.h"
#include "coordination/GestureObjects.h"
#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "ui/controls/BubbleController.h"

namespace rz {

namespace {

using State = DictationController::State;

const char* flag(bool value) { return value ? "true" : "false"; }

std::string prefix(DestinationControlGate::Intent intent) {
  return std::string("[RecordingDestinationReturn] control=") + DestinationControlGate::logWord(intent);
}

// The FocusReturn that works on the real desktop. It adapts the coordinator's coroutine to the
// callback interface, so the gate itself needs no coroutine code.
class LiveFocusReturn final : public DestinationControlGate::FocusReturn {
 public:
  explicit LiveFocusReturn(const FocusFacilities& facilities) : facilities_(facilities) {}

  void restore(const DestinationReturnFocusRequest& request, platform::CancellationToken cancellation,
               Completion completion) override {
    platform::spawnOnMain(run(facilities_, request, cancellation, std::move(completion)));
  }

 private:
  // Static, with its parameters taken by value, because restore hands over references that may be
  // gone while the coroutine is suspended. The coroutine frame keeps its own copies and depends
  // neither on the caller's request nor on this object.
  static platform::Task<void> run(FocusFacilities facilities, DestinationReturnFocusRequest request,
                                  platform::CancellationToken cancellation, Completion completion) {
    // A second look at the field under the dictation's pointer point, for a
    // host that replaced its field while focus was elsewhere.
    auto refresh = [desktop = facilities.desktop, point = request.originalQuartzPoint,
                    pid = request.sourcePID](const AXElement&) -> std::optional<AXElement> {
      auto hit = AccessibilitySupport::elementAtQuartzPoint(desktop.accessibility, point);
      if (!hit) return std::nullopt;
      auto target = AccessibilitySupport::editableTarget(desktop, *hit, point, false, false,
                                                         AccessibilitySupport::kAncestorDepth);
      // The point may now lie over another application's field. An element is accepted only if its
      // process equals the one in the request; a process that cannot be read is an empty optional,
      // which compares unequal and is refused too.
      if (!target || AccessibilitySupport::processIdentifier(desktop.accessibility, target->element) != pid) {
        return std::nullopt;
      }
      return target->element;
    };
    auto result = co_await DestinationReturnFocusCoordinator::restore(facilities, request, refresh, cancellation);
    // A cancelled return leaves without calling the completion, as the interface promises.
    if (cancellation.isCancelled()) co_return;
    completion(result);
  }

  FocusFacilities facilities_;
};

}  // namespace

const char* DestinationControlGate::logWord(Intent intent) {
  switch (intent) {
    case Intent::add: return "add";
    case Intent::send: return "send";
    case Intent::historyOlder: return "history_older";
    case Intent::historyNewer: return "history_newer";
    case Intent::close: return "close";
  }
  // Reached only by a value outside the enum; the cases above return for each named intent.
  return "add";
}

std::shared_ptr<DestinationControlGate::FocusReturn> DestinationControlGate::liveFocusReturn(
    const FocusFacilities& facilities) {
  return std::make_shared<LiveFocusReturn>(facilities);
}

DestinationControlGate::DestinationControlGate(Dependencies dependencies, DestinationControlGateHost& host)
    : dependencies_(std::move(dependencies)), host_(host) {}

DestinationControlGate::~DestinationControlGate() {
  // A return still running ends quietly: nothing further is activated.
  cancelTask(focusTask_);
}

bool DestinationControlGate::isRecording() const { return host_.dictationState() == State::recording; }

std::optional<int32_t> DestinationControlGate::processOf(const EditableDestination& destination) const {
  // The process captured with the destination wins over a live lookup, so a destination can have a
  // known process even when it holds no element.
  if (destination.capturedProcessIdentifier) return destination.capturedProcessIdentifier;
  if (!destination.target) return std::nullopt;
  return AccessibilitySupport::processIdentifier(dependencies_.desktop.accessibility, *destination.target);
}

void DestinationControlGate::rollBackFinishingProgress() {
  auto& bubble = *dependencies_.bubble;
  // Acts only on a progress that has an action while the bubble shows finishing. In other states,
  // such as for a history control that began no progress, the bubble is left as it is.
  if (!bubble.completionProgress().completionProgressAction() || bubble.activityState() != BubbleActivityState::finishing) return;
  Diagnostics::shared().record("[CompletionProgress] action=cancelled reason=destination_focus_blocked",
                               DiagnosticLevel::notice);
  bubble.setActivityState(BubbleActivityState::recording);
}

// Each early return through run executes the action synchronously. Past the in-flight check the
// action moves into the completion, so it must not be used here afterwards.
void DestinationControlGate::perform(Intent intent, std::function<void()> action) {
  auto run = [&action] {
    if (action) action();
  };
  if (!isRecording()) return run();
  // The finishing progress starts before focus is examined, so the bubble responds even if the
  // action has to wait. The blocked paths below must therefore roll it back.
  if (intent == Intent::add || intent == Intent::send) {
    dependencies_.bubble->completionProgress().beginCompletionProgress(intent == Intent::add ? DevelopmentBubbleCompletionAction::done
                                                                         : DevelopmentBubbleCompletionAction::send);
    // The state is read again after the progress call, so that the action is not held back for a
    // recording that has ended in the meantime.
    if (!isRecording()) return run();
  }
  auto destination = host_.destination();
  if (!destination) return run();
  // A field whose process cannot be told is treated as safe.
  const auto targetPID = processOf(*destination);
  if (!targetPID) return run();
  // Both conditions are needed: the field must own the input context and also hold the focus
  // already. If just one is true, focus is returned first.
  if (destination->target && AccessibilitySupport::ownsInputContext(dependencies_.desktop, *destination->target) &&
      fieldHasExistingFocus(dependencies_.desktop, *destination->target)) {
    return run();
  }

  if (focusTask_) {
    rollBackFinishingProgress();
    Diagnostics::shared().record(prefix(intent) + " action=ignored reason=focus_return_in_flight",
                                 DiagnosticLevel::warning);
    return;
  }

  auto frontmost = dependencies_.desktop.workspace.frontmostApplication();
  Diagnostics::shared().record(prefix(intent) + " stage=requested targetPID=" + std::to_string(*targetPID) +
                                   " frontmostPID=" +
                                   (frontmost ? std::to_string(frontmost->processIdentifier()) : "none"),
                               DiagnosticLevel::notice);

  DestinationReturnFocusRequest request;
  // The element can be missing here when the process came from the captured identifier. The
  // request then carries an empty element, and the process, point, frame and window identity still
  // describe the place.
  request.target = destination->target.value_or(AXElement{});
  request.sourcePID = *targetPID;
  request.originalQuartzPoint = destination->detection.screenPoint;
  request.capturedFieldFrame = destination->frame;
  request.capturedWindowIdentity = destination->windowServerIdentity;

  // The slot is filled before restore is called, so a completion that arrives during that call
  // finds it set and can clear it. The local copy keeps the handle usable for the closure.
  focusTask_ = TaskHandle();
  const TaskHandle task = *focusTask_;
  std::weak_ptr<int> alive = lifetime_;
  dependencies_.focusReturn->restore(
      request, task.token(),
      [this, alive, task, intent, pid = *targetPID, action = std::move(action)](
          const DestinationReturnFocusResult& result) {
        // The lifetime is tested first, because this must not be touched once the gate is
        // destroyed. The task test covers a return that was cancelled while the gate lives on.
        if (alive.expired() || task.isCancelled()) return;
        finishFocusReturn(intent, pid, action, result);
      });
}

void DestinationControlGate::finishFocusReturn(Intent intent, int32_t targetPID,
                                               const std::function<void()>& action,
                                               const DestinationReturnFocusResult& result) {
  auto& diagnostics = Diagnostics::shared();
  const std::string pid = std::to_string(targetPID);
  diagnostics.record(prefix(intent) + " stage=activation targetPID=" + pid + " accepted=" +
                         flag(result.activationAccepted) + " frontmost=" + flag(result.sourceIsFrontmost),
                     DiagnosticLevel::notice);
  bool destinationMatches = false;
  if (isRecording()) {
    // The destination may have changed during the wait, so it is compared by process again. If the
    // return was for process 410 and the current destination belongs to 522, the action is
    // blocked; another field inside 410 still matches.
    if (auto current = host_.destination()) destinationMatches = processOf(*current) == targetPID;
  }
  // Closing needs just the same destination process. The other intents also need confirmed focus,
  // since they act on the field.
  const bool proceed = destinationMatches && (intent == Intent::close || result.focusConfirmed);
  diagnostics.record(prefix(intent) + " stage=focus targetPID=" + pid + " focusStage=" + result.focusStage +
                         " confirmed=" + flag(result.focusConfirmed) +
                         " coordinateFallback=" + result.coordinateFallback +
                         " destinationMatches=" + flag(destinationMatches) +
                         " action=" + (proceed ? "continued" : "blocked"),
                     DiagnosticLevel::notice);
  // Cleared before the action runs; otherwise an action that calls perform again would be ignored
  // as a second return in flight.
  focusTask_.reset();
  if (proceed) {
    if (action) action();
    return;
  }
  rollBackFinishingProgress();
  host_.recordNotice(kFocusReturnFailedNotice);
  host_.playErrorSound(kFocusReturnFailedSound);
}

}  // namespace rz
