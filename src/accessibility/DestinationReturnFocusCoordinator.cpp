/*
 * Tries to put keyboard focus back into a saved field through escalating steps, each taken when
 * the one before did not succeed: activate the source and wait, commit focus to the saved element,
 * commit to a refreshed element, then click the original point. The system search panel takes a
 * separate path that checks ownership without activating anything. One result object is filled
 * along the way, so its stage and fallback texts tell where the attempt ended. Success is read
 * back from the desktop rather than taken from a step's own report.
 */
#include "accessibility/DestinationReturnFocusCoordinator.h"

#include "accessibility/SystemSearchOwnership.h"
#include "platform/coro.h"

namespace rz {

namespace {

bool sourceFrontmost(platform::Workspace& workspace, int32_t pid) {
  auto frontmost = workspace.frontmostApplication();
  return frontmost && frontmost->processIdentifier() == pid;
}

// Focus in the right field counts only while the source is frontmost; direct focus or the linked
// autocomplete evidence is enough for the second half.
bool confirmedFocus(const AXFacilities& desktop, int32_t sourcePID, const AXElement& element) {
  return sourceFrontmost(desktop.workspace, sourcePID) &&
         (AccessibilitySupport::isActiveFocusTarget(desktop, element) ||
          AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop, element).confirmsLinkedAutocompleteFocus());
}

bool onAScreen(const platform::Screens& screens, platform::Point appKitPoint) {
  for (const auto& screen : screens.screens()) {
    if (screen.frame.contains(appKitPoint)) return true;
  }
  return false;
}

}  // namespace

platform::Task<DestinationReturnFocusResult> DestinationReturnFocusCoordinator::restore(
    const FocusFacilities& facilitiesIn, DestinationReturnFocusRequest request, RefreshTarget refreshTarget,
    platform::CancellationToken cancellation) {
  // The parameter is a reference, and the caller's object may be gone when the coroutine resumes
  // after a wait. The copy lives in the coroutine frame.
  const FocusFacilities facilities = facilitiesIn;
  const auto& desktop = facilities.desktop;
  DestinationReturnFocusResult result;
  result.focusTarget = request.target;
  result.coordinateFallback = "not_attempted";

  if (SystemSearchOwnership::isSystemSpotlight(desktop.workspace, request.sourcePID)) {
    const auto& window = request.capturedWindowIdentity;
    // Without a captured window there is nothing to compare the panel with, so ownership counts as
    // not shown.
    const bool owns = !cancellation.isCancelled() && window &&
                      SystemSearchOwnership::ownsKeyboard(
                          desktop, request.target, std::nullopt,
                          SystemSearchOwnership::ExpectedWindow{window->pid, static_cast<uint32_t>(window->number)});
    result.sourceIsFrontmost = result.focusConfirmed = owns;
    result.focusStage = "system_search";
    co_return result;
  }

  if (!cancellation.isCancelled()) {
    auto application = desktop.workspace.application(request.sourcePID);
    // A missing or terminated application is not activated, but the wait below still runs and ends
    // as "source_not_frontmost" if it never comes forward.
    if (application && !application->isTerminated()) {
      result.activationAccepted = application->activate();
      FocusCommitment::presentOwningWindow(desktop, request.target, AccessibilitySupport::kAncestorDepth);
    }
  }
  bool frontmost = sourceFrontmost(desktop.workspace, request.sourcePID);
  // The state was read once before the loop, so a source already in front costs no wait. Otherwise
  // 25 waits of 20 ms give about half a second.
  for (int check = 0; check < kFrontmostChecks && !frontmost; ++check) {
    co_await platform::sleepFor(facilities.scheduler, kFrontmostWait, cancellation, platform::TimerClock::continuous);
    frontmost = sourceFrontmost(desktop.workspace, request.sourcePID);
  }
  result.sourceIsFrontmost = frontmost;
  // A cancelled run takes this exit too, so the stage can read "source_not_frontmost" while
  // `sourceIsFrontmost` is true.
  if (!frontmost || cancellation.isCancelled()) {
    result.focusStage = "source_not_frontmost";
    co_return result;
  }

  const auto first = co_await FocusCommitment::focusEditorAfterActivation(facilities, request.target, std::nullopt,
                                                                          true, cancellation);
  // Any stage but `failed` ends the escalation, even when the check below does not confirm the
  // focus.
  if (first.stage != ActivationFocusStage::failed) {
    result.focusStage = rawText(first.stage);
    result.focusConfirmed =
        !cancellation.isCancelled() && confirmedFocus(desktop, request.sourcePID, request.target);
    co_return result;
  }
  if (cancellation.isCancelled()) {
    result.focusStage = "failed";
    co_return result;
  }

  std::string prefix;
  AXElement element = request.target;
  if (auto refreshed = refreshTarget ? refreshTarget(request.target) : std::nullopt) {
    element = *refreshed;
    result.focusTarget = element;
    prefix = "refreshed_";
    const auto second =
        co_await FocusCommitment::focusEditorAfterActivation(facilities, element, std::nullopt, true, cancellation);
    result.focusStage = prefix + rawText(second.stage);
    if (cancellation.isCancelled()) co_return result;
    if (second.stage != ActivationFocusStage::failed) {
      result.focusConfirmed = confirmedFocus(desktop, request.sourcePID, element);
      co_return result;
    }
  }

  // The coordinate click, only into the window captured at activation.
  result.focusStage = prefix + "failed";
  const auto appKitPoint = AccessibilitySupport::appKitPoint(desktop.screens, request.originalQuartzPoint);
  // A point that cannot be converted or lies on no screen leaves the fallback at "not_attempted";
  // "blocked" is kept for a point that failed the checks below.
  if (!appKitPoint || !onAScreen(desktop.screens, *appKitPoint)) co_return result;
  const auto window = TrackpadWindowIdentityPolicy::identity(desktop, request.originalQuartzPoint);
  const auto frontmostApplication = desktop.workspace.frontmostApplication();
  const auto& captured = request.capturedWindowIdentity;
  bool allowed = false;
  if (request.capturedFieldFrame && captured && window && frontmostApplication) {
    const auto& frame = *request.capturedFieldFrame;
    const double m = FocusCommitment::kClickMargin;
    const platform::Rect grown{{frame.origin.x - m, frame.origin.y - m},
                               {frame.size.width + 2 * m, frame.size.height + 2 * m}};
    const int32_t frontmostPID = frontmostApplication->processIdentifier();
    // Each condition covers a different change since capture: the point left the field's frame,
    // another application came forward, or another window now lies under the point. The click
    // lands on whatever is there, so one failure blocks it.
    allowed = grown.contains(*appKitPoint) && frontmostPID == request.sourcePID && *window == *captured &&
              frontmostPID == captured->pid;
  }
  if (!allowed) {
    result.coordinateFallback = "blocked";
    co_return result;
  }
  const auto clicked = co_await FocusCommitment::focusEditorAfterActivation(
      facilities, element, request.originalQuartzPoint, true, cancellation);
  result.focusStage = std::string("coordinate_") + rawText(clicked.stage);
  // Anything but a definite true counts as not dispatched.
  result.coordinateFallback = clicked.targetClickDispatched == true ? "dispatched" : "not_dispatched";
  result.focusTarget = element;
  result.focusConfirmed = !cancellation.isCancelled() && clicked.stage != ActivationFocusStage::failed &&
                          confirmedFocus(desktop, request.sourcePID, element);
  co_return result;
}

}  // namespace rz
