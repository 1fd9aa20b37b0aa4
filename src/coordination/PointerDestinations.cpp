/*
 * Resolves a screen point to an editable destination by reading Accessibility, the window list and
 * the system cursor afresh on each call; a remembered field has to be passed in. The double-tap
 * and focused-field lookups finish in one shared step that fills in the destination, and the
 * gesture lookup tries its sources in a fixed order where the first match wins. The opaque-window
 * lookup works by elimination and calls the capture hook only after its checks pass. Hit tests use
 * Quartz coordinates and frame checks use AppKit ones, so lookups that need both take the same
 * point twice.
 */
#include "coordination/PointerDestinations.h"

#include <cmath>

#include "accessibility/CursorClassifier.h"
#include "coordination/GestureFlowState.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/MainActorWatchdog.h"
#include "platform/bundle.h"
#include "platform/cursor.h"
#include "platform/multitouch.h"

namespace rz {

namespace {

std::optional<int32_t> frontmostProcessIdentifier(platform::Workspace& workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost) return std::nullopt;
  return frontmost->processIdentifier();
}

}  // namespace

// Empty hooks are replaced here, so the lookups call them without testing for emptiness.
PointerDestinations::PointerDestinations(Desktop desktop, OpaqueCapture capture,
                                         GenericHoverEnabled genericHoverEnabled)
    : desktop_(desktop), capture_(std::move(capture)), genericHoverEnabled_(std::move(genericHoverEnabled)) {
  if (!capture_) {
    // Captures the desktop description by value instead of `this`; the objects it refers to must
    // still outlive the hook.
    capture_ = [desktop](platform::Point point) {
      const OpaqueIBeamDesktop opaque{InsertionDesktop{desktop.facilities, desktop.events, desktop.scheduler,
                                                       desktop.mainThread, nullptr, nullptr},
                                      desktop.windowInfo, desktop.pointer};
      return OpaqueIBeamRuntime::capture(opaque, point);
    };
  }
  if (!genericHoverEnabled_) {
    genericHoverEnabled_ = [] {
      const auto& main = platform::Bundle::main();
      return AppBuildPolicy::genericHoverResolverEnabled(main.infoDictionary(), AppBuildPolicy::channel(main));
    };
  }
}

// The target's own interaction frame wins and is used as it is. Otherwise the element's frame is
// read in Quartz coordinates and converted to AppKit, and the result is empty when either the read
// or the conversion fails.
std::optional<platform::Rect> PointerDestinations::targetFrame(
    const AccessibilitySupport::EditableTarget& target) const {
  if (target.interactionFrame) return target.interactionFrame;
  auto quartz = AccessibilitySupport::frame(desktop_.facilities.accessibility, target.element);
  if (!quartz) return std::nullopt;
  return AccessibilitySupport::appKitFrame(desktop_.facilities.screens, *quartz);
}

// Fills a destination from one resolved element. The two frames are separate because the callers
// differ: a double tap passes the same verified frame twice, while the focused field gives the
// detection only its interaction frame and the destination whatever `targetFrame` could find,
// possibly nothing. A failed process, name or window read leaves that field empty and does not
// reject the destination.
EditableDestination PointerDestinations::assemble(const AXElement& element,
                                                  const AccessibilitySupport::EditableTarget& target,
                                                  platform::Point quartzPoint, const std::string& evidence,
                                                  std::optional<platform::Rect> detectionFrame,
                                                  std::optional<platform::Rect> destinationFrame) const {
  auto& ax = desktop_.facilities.accessibility;
  // One read serves both uses: the name needs a readable id and a running,
  // named application; the captured id needs only the readable id.
  const auto pid = AccessibilitySupport::processIdentifier(ax, element);
  std::optional<std::string> appName;
  if (pid) {
    if (auto application = desktop_.facilities.workspace.application(*pid);
        application && !application->localizedName().empty()) {
      appName = application->localizedName();
    }
  }

  EditableDestination destination;
  destination.capturedProcessIdentifier = pid;
  if (auto window = AccessibilitySupport::owningWindowIdentity(ax, element)) {
    destination.windowIdentity = static_cast<uint32_t>(*window);
  }
  // Looked up from the point, not from the element, so it names the window under the gesture. For
  // a focused field that may be a different window from the element's own.
  destination.windowServerIdentity =
      TrackpadWindowIdentityPolicy::identity(quartzPoint, desktop_.windowInfo, desktop_.facilities.workspace);
  destination.activationSelection = std::nullopt;
  destination.detection.element = element;
  destination.detection.screenPoint = quartzPoint;
  destination.detection.evidence = evidence;
  destination.detection.role = target.facts.role;
  destination.detection.appName = appName;
  destination.detection.interactionAppKitFrame = detectionFrame;
  destination.detection.allowsNonIBeamCursor = target.allowsNonIBeamCursor;
  destination.detection.verifiedSystemSearch = false;
  destination.target = element;
  destination.frame = destinationFrame;
  destination.allowsNonIBeamCursor = target.allowsNonIBeamCursor;
  return destination;
}

std::optional<EditableDestination> PointerDestinations::productDoubleTapEditableDestination(
    platform::Point appKitPoint, platform::Point quartzPoint) const {
  auto hit = AccessibilitySupport::elementAtQuartzPoint(desktop_.facilities.accessibility, quartzPoint);
  if (!hit) return std::nullopt;
  // Read once so that both arguments below agree within a single lookup.
  const bool genericHover = genericHoverEnabled_();
  auto target = AccessibilitySupport::editableTarget(desktop_.facilities, *hit, quartzPoint, genericHover,
                                                     genericHover, kMaximumAncestorDepth);
  if (!target) return std::nullopt;
  auto frame = targetFrame(*target);
  // A field with no readable frame is refused, because the tap could not be checked against it.
  // The focused lookup has no such requirement.
  if (!frame) return std::nullopt;
  // Moving the origin back by the slop and adding twice the slop to the size grows the frame
  // equally on all sides. With a slop of 2, a field from x = 100 to 400 becomes 98 to 402, so a
  // tap at x = 99 counts and one at 97 does not.
  const platform::Rect grown{{frame->origin.x - kDoubleTapSlop, frame->origin.y - kDoubleTapSlop},
                             {frame->size.width + 2 * kDoubleTapSlop, frame->size.height + 2 * kDoubleTapSlop}};
  if (!grown.contains(appKitPoint)) return std::nullopt;
  return assemble(target->element, *target, quartzPoint, kDoubleTapEvidence, frame, frame);
}

std::optional<EditableDestination> PointerDestinations::developmentFocusedEditableDestination(
    platform::Point quartzPoint) const {
  auto target = AccessibilitySupport::focusedEditableTarget(desktop_.facilities);
  if (!target) return std::nullopt;
  // The focused field is accepted wherever the point is, with or without a
  // readable frame.
  return assemble(target->element, *target, quartzPoint, kFocusedEvidence, target->interactionFrame,
                  targetFrame(*target));
}

// The order matters: the system search window first, then the remembered field, then the generic
// hover lookup if it is switched on, and the focused field last, because it is the only source
// that does not depend on the point.
std::optional<std::pair<EditableDestination, std::string>> PointerDestinations::gestureDestination(
    platform::Point appKitPoint, platform::Point quartzPoint, const std::optional<EditableDestination>& current) const {
  using Candidate = std::pair<EditableDestination, std::string>;
  const auto window =
      TrackpadWindowIdentityPolicy::identity(quartzPoint, desktop_.windowInfo, desktop_.facilities.workspace);
  // Over the system search window the answer is final either way. Falling through could return a
  // remembered or focused field belonging to another application.
  if (window && window->isSystemSearchWindow) {
    if (auto found = productDoubleTapEditableDestination(appKitPoint, quartzPoint)) {
      return Candidate{std::move(*found), "system_search"};
    }
    return std::nullopt;
  }

  // The remembered field, when the point is on it and the element there
  // is that field.
  if (current && current->frame && current->target) {
    const auto& frame = *current->frame;
    const platform::Rect grown{{frame.origin.x - kDoubleTapSlop, frame.origin.y - kDoubleTapSlop},
                               {frame.size.width + 2 * kDoubleTapSlop, frame.size.height + 2 * kDoubleTapSlop}};
    if (grown.contains(appKitPoint)) {
      auto hit = AccessibilitySupport::elementAtQuartzPoint(desktop_.facilities.accessibility, quartzPoint);
      // Resolves with the cursor allowance stored in the remembered destination, so this step does
      // not depend on the generic hover switch.
      auto target = hit ? AccessibilitySupport::editableTarget(desktop_.facilities, *hit, quartzPoint, false,
                                                               current->allowsNonIBeamCursor, kMaximumAncestorDepth)
                        : std::nullopt;
      // The frame alone is not proof, since another element may now cover the same place. A
      // different element does not end the search; the later sources are still tried.
      if (target && target->element == *current->target) {
        // Starts from a copy so the application name, process and owning window captured earlier
        // are kept. The fields replaced below are the ones tied to this gesture, such as its point
        // and the window now under it.
        EditableDestination recaptured = *current;
        recaptured.detection.element = *current->target;
        recaptured.detection.screenPoint = quartzPoint;
        recaptured.detection.evidence = current->detection.evidence + "; exact raw double-tap point recaptured";
        recaptured.detection.interactionAppKitFrame = current->frame;
        recaptured.detection.verifiedSystemSearch = false;
        recaptured.windowServerIdentity = window;
        return Candidate{std::move(recaptured), "pointer"};
      }
    }
  }

  if (genericHoverEnabled_()) {
    if (auto found = productDoubleTapEditableDestination(appKitPoint, quartzPoint)) {
      return Candidate{std::move(*found), "focused_owner"};
    }
  }
  // Looked up before the cursor is tested, so the ignored message is logged only when there was a
  // focused field to ignore.
  auto focused = developmentFocusedEditableDestination(quartzPoint);
  if (!focused) return std::nullopt;
  // A focused field says nothing about where the gesture landed unless the
  // pointer shows a text cursor.
  if (!CursorClassifier::isTextCursor(desktop_.pointer.systemCursor())) {
    Diagnostics::shared().record(
        "[DevelopmentTrackpadGesture] focusedDestination=ignored reason=ordinary_cursor pointerInsideField=false "
        "route=no_op");
    return std::nullopt;
  }
  return Candidate{std::move(*focused), "focused"};
}

std::optional<OpaqueIBeamTarget> PointerDestinations::opaqueIBeamDestination(platform::Point quartzPoint) const {
  // Every return inside the lambda is the result of the whole lookup, so rejections are measured
  // as well as captures.
  return MainActorOperation::measure("opaque_target_probe", [&]() -> std::optional<OpaqueIBeamTarget> {
    auto& ax = desktop_.facilities.accessibility;
    auto& workspace = desktop_.facilities.workspace;
    if (auto window = TrackpadWindowIdentityPolicy::identity(quartzPoint, desktop_.windowInfo, workspace);
        window && window->isSystemSearchWindow) {
      return std::nullopt;
    }

    // The system cursor describes where the pointer is now, not the point asked about. Its shape
    // counts as evidence only if the pointer is still there: an offset of (0.6, 0.6) is about 0.85
    // away and passes, while (1, 1) is about 1.41 and fails. An unreadable pointer location also
    // fails.
    const auto pointer = ax.currentPointerQuartzLocation();
    const bool pointerMatches =
        pointer && std::hypot(pointer->x - quartzPoint.x, pointer->y - quartzPoint.y) <= kPointerTolerance;
    if (!CursorClassifier::isTextCursor(desktop_.pointer.systemCursor()) || !pointerMatches) {
      Diagnostics::recordRepeatedProbe("[OpaqueIBeamCapture] action=rejected reason=cursor_point_mismatch");
      return std::nullopt;
    }

    // Only the error matters: an opaque window makes the hit test fail.
    const int32_t hitError = ax.elementAtPosition(quartzPoint).error;
    const auto frontmost = frontmostProcessIdentifier(workspace);
    const auto veto = AccessibilitySupport::opaqueIBeamExplicitVeto(ax, quartzPoint, frontmost);
    const bool trusted = ax.isProcessTrustedWithOptions(false);

    const std::string prefix = "[OpaqueIBeamCapture] action=rejected hitError=" + std::to_string(hitError) + " ";
    // All three conditions are needed. A hit test that succeeds, or fails with any other error, is
    // not treated as an opaque window.
    if (trusted && !veto &&
        (hitError == platform::ax::kCannotComplete || hitError == platform::ax::kAPIDisabled)) {
      // The checks have passed by now, so an empty capture is logged with its own reason and as a
      // warning, apart from the ordinary rejections.
      if (auto captured = capture_(quartzPoint)) return captured;
      Diagnostics::shared().record(prefix + "reason=window_identity_unavailable", DiagnosticLevel::warning);
      return std::nullopt;
    }
    // Reached for a veto, an untrusted process or a hit-test error outside the two accepted ones.
    // With `explicitVeto=none` the cause is therefore one of the last two.
    Diagnostics::shared().record(prefix + "explicitVeto=" + veto.value_or("none"), DiagnosticLevel::notice);
    return std::nullopt;
  });
}

MouseHoldTarget PointerDestinations::hoverTarget(std::weak_ptr<GestureFlowState> flow, const AXElement& element,
                                                 uint64_t activeApplicationSequence,
                                                 uint64_t activeSpaceSequence) const {
  MouseHoldTarget target;
  // Ignores the point it is given: validity depends on the flow's state alone. The sequences are
  // copies from detection time, so any change of application or Space since then invalidates the
  // target, even if the same element is still remembered.
  target.remainsValid = [flow, element, activeApplicationSequence, activeSpaceSequence](platform::Point) {
    auto state = flow.lock();
    if (!state) return false;
    if (state->dictationState() != DictationController::State::idle) return false;
    if (state->cursorPresentationSuppressedForOnboarding() || state->secureEventInputEnabled()) return false;
    if (state->pasteInsertionPending() || state->activationFocusPending()) return false;
    if (state->activeApplicationSequence() != activeApplicationSequence ||
        state->activeSpaceSequence() != activeSpaceSequence) {
      return false;
    }
    auto destination = state->destination();
    return destination && destination->target == element;
  };
  // Does not repeat the checks of `remainsValid`. It fails if the flow is gone or the point has no
  // AppKit equivalent, and otherwise `activateMouseHold` decides. The screens are held by
  // reference, unlike the flow.
  target.activate = [flow, &screens = desktop_.facilities.screens](platform::Point quartzPoint) {
    auto state = flow.lock();
    if (!state) return false;
    auto appKitPoint = AccessibilitySupport::appKitPoint(screens, quartzPoint);
    if (!appKitPoint) return false;
    return state->activateMouseHold(*appKitPoint, quartzPoint);
  };
  return target;
}

}  // namespace rz
