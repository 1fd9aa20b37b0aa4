/*
 * Gives keyboard focus to an accessibility element, places its caret, brings its window forward,
 * and answers whether an element or application currently holds focus. The focus coroutine
 * escalates from a direct attribute write, through activating the application and writing again,
 * to a physical mouse click, and stops as soon as a fresh snapshot confirms focus. Setter results
 * are recorded in the report, but the snapshots decide the stage. Frontmost checks are repeated
 * along the way because the user can switch applications at any moment. The system search field
 * takes a separate path that only asks who owns the keyboard.
 */
#include "accessibility/FocusCommitment.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "accessibility/SystemSearchOwnership.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/coro.h"

namespace rz {

namespace ax = platform::ax;
using namespace std::chrono_literals;

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Empty when nothing is frontmost. Comparing that with an optional that holds a process identifier
// gives false, so callers need no separate check.
std::optional<int32_t> frontmostProcess(platform::Workspace& workspace) {
  auto frontmost = workspace.frontmostApplication();
  if (!frontmost) return std::nullopt;
  return frontmost->processIdentifier();
}

// True means only that the write was accepted, not that focus moved; the focus coroutine takes a
// new snapshot after calling this.
bool writeFocus(platform::Accessibility& accessibility, const AXElement& element) {
  return accessibility.setAttributeValue(element, "AXFocused", true) == ax::kSuccess;
}

// Posting never resumes inline, so the coroutine gives up its turn and work already queued on its
// executor gets a chance to run first.
platform::Task<void> yieldOnce() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Whether a click at `point` may land in the element: not vetoed by what the
// hit test finds there, and inside the field (or its interaction frame)
// grown by the margin.
bool clickPermitted(const FocusFacilities& facilities, const AXElement& element, int32_t targetPID,
                    std::optional<platform::Point> point) {
  const auto& desktop = facilities.desktop;
  auto& ax = desktop.accessibility;
  auto clickFrame = AccessibilitySupport::frame(ax, element);
  // Refusal is the default: no point, no element under it, or a hit in another process, such as a
  // window covering the field, leaves this set.
  bool vetoed = true;
  if (point) {
    if (auto hit = AccessibilitySupport::elementAtQuartzPoint(ax, *point)) {
      if (AccessibilitySupport::processIdentifier(ax, *hit) == std::optional<int32_t>(targetPID)) {
        // A hit on the element or below it is never vetoed by what the
        // resolution makes of it; another hit of the process is admitted
        // when it resolves to the element.
        const auto chain = AccessibilitySupport::ancestorChain(ax, *hit, AccessibilitySupport::kAncestorDepth);
        if (std::find(chain.begin(), chain.end(), element) != chain.end()) vetoed = false;
        const auto info = facilities.infoDictionary ? facilities.infoDictionary() : platform::PlistDictionary{};
        const bool resolver = AppBuildPolicy::genericHoverResolverEnabled(info, AppBuildPolicy::channel(info));
        auto target = AccessibilitySupport::editableTarget(desktop, *hit, *point, resolver, resolver,
                                                           AccessibilitySupport::kAncestorDepth);
        if (target && target->element == element) {
          vetoed = false;
          if (target->interactionFrame) {
            // The point is in Quartz coordinates, so the interaction frame must be converted
            // before the two are compared. If the conversion yields nothing, the element's own
            // frame stays in use.
            if (auto quartz = AccessibilitySupport::quartzFrame(desktop.screens, *target->interactionFrame)) {
              clickFrame = quartz;
            }
          }
        }
      }
    }
  }
  // The frontmost application is read again here, after the hit test, so a click is refused if the
  // user has moved to another application. A missing frame also refuses, since there is nothing to
  // measure against.
  if (!point || vetoed || !clickFrame || frontmostProcess(desktop.workspace) != std::optional<int32_t>(targetPID)) {
    return false;
  }
  const double m = FocusCommitment::kClickMargin;
  // The origin moves out by the margin and the size grows by twice that, which widens both sides
  // equally. With a margin of 4, x 100 and width 300 become x 96 and width 308, so the right edge
  // goes from 400 to 404.
  const platform::Rect grown{{clickFrame->origin.x - m, clickFrame->origin.y - m},
                             {clickFrame->size.width + 2 * m, clickFrame->size.height + 2 * m}};
  return grown.contains(*point);
}

}  // namespace

const char* rawText(ActivationFocusStage stage) {
  switch (stage) {
    case ActivationFocusStage::direct: return "direct";
    case ActivationFocusStage::afterActivation: return "after_activation";
    case ActivationFocusStage::afterTargetClick: return "after_target_click";
    case ActivationFocusStage::failed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "failed";
}

const char* caseName(DictationActivationCaretAction action) {
  return action == DictationActivationCaretAction::preserveExistingSelection ? "preserveExistingSelection"
                                                                              : "moveToEnd";
}

// Preserving the selection writes nothing, so it has nothing to verify. Otherwise the selection
// read back must be an empty range at the end: for 12 characters, (12, 0) passes while (0, 0) and
// (12, 3) do not. An empty setterError does not equal 0, so a write that was never attempted fails
// too.
bool ActivationCaretPlacementReport::verified() const {
  if (action == DictationActivationCaretAction::preserveExistingSelection) return true;
  return characterCount && selectionAfter && setterError == 0 && selectionAfter->first == *characterCount &&
         selectionAfter->second == 0;
}

std::string ActivationCaretPlacementReport::diagnosticDescription() const {
  std::string text = std::string("action=") + caseName(action) +
                     " characterCount=" + (characterCount ? std::to_string(*characterCount) : "unavailable") +
                     " setterError=" + (setterError ? std::to_string(*setterError) : "not_attempted") +
                     " selectionAfter=";
  if (selectionAfter) {
    text += "location=" + std::to_string(selectionAfter->first) + ",length=" + std::to_string(selectionAfter->second);
  } else {
    text += "unavailable";
  }
  return text + " verified=" + boolText(verified());
}

platform::Task<ActivationFocusReport> FocusCommitment::focusEditorAfterActivation(
    const FocusFacilities& facilitiesIn, AXElement element, std::optional<platform::Point> fallbackClickAtQuartzPoint,
    bool allowsApplicationActivation, platform::CancellationToken cancellation) {
  const FocusFacilities facilities = facilitiesIn;  // the caller's copy may not outlive a suspension
  const auto& desktop = facilities.desktop;
  auto& ax = desktop.accessibility;
  ActivationFocusReport report;
  report.initialFocus = AccessibilitySupport::focusSnapshot(desktop, element);
  // Both later snapshots start as copies of the first, so an early exit still reports a real focus
  // state.
  report.directFocus = report.finalFocus = report.initialFocus;
  // Also used after the direct write has failed to take; the setter result and snapshot recorded
  // by then stay in the report, and only the stage and the activation flag are set.
  auto failedBeforeAnyWrite = [&] {
    report.stage = ActivationFocusStage::failed;
    report.activationAccepted = false;
    return report;
  };
  const auto targetPID = report.initialFocus.targetPID;
  if (!targetPID) co_return failedBeforeAnyWrite();

  // For system search nothing is written, activated or clicked: the stage is direct only if the
  // element already owns the keyboard. Cancellation short-circuits that query and counts as not
  // owning it.
  if (SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *targetPID)) {
    const bool owns = !cancellation.isCancelled() &&
                      SystemSearchOwnership::ownsKeyboard(desktop, element, std::nullopt, std::nullopt);
    Diagnostics::shared().record(std::string("[SystemSearchOwnership] stage=focus accepted=") + boolText(owns));
    report.stage = owns ? ActivationFocusStage::direct : ActivationFocusStage::failed;
    co_return report;
  }
  // Focus is never forced into an application the user is not in.
  if (cancellation.isCancelled() || report.initialFocus.frontmostPID != targetPID) co_return failedBeforeAnyWrite();

  report.directSetterAccepted = writeFocus(ax, element);
  report.directFocus = report.finalFocus = AccessibilitySupport::focusSnapshot(desktop, element);
  if (report.directFocus.confirmsFocus()) {
    report.stage = ActivationFocusStage::direct;
    co_return report;
  }

  auto application = desktop.workspace.application(*targetPID);
  // Frontmost is queried afresh rather than taken from the snapshot, so activation does not pull
  // back a user who has just left. Disallowing activation also rules out the click, because this
  // exit comes before it.
  if (!allowsApplicationActivation || !application || frontmostProcess(desktop.workspace) != targetPID) {
    co_return failedBeforeAnyWrite();
  }
  report.activationAccepted = application->activate();
  co_await yieldOnce();
  // The yield above is the first suspension on this path, so cancellation may have arrived during
  // it; the check keeps the second write from happening then.
  if (cancellation.isCancelled()) {
    report.stage = ActivationFocusStage::failed;
    co_return report;
  }

  report.retrySetterAccepted = writeFocus(ax, element);
  report.finalFocus = AccessibilitySupport::focusSnapshot(desktop, element);
  if (report.finalFocus.confirmsFocus()) {
    report.stage = ActivationFocusStage::afterActivation;
    co_return report;
  }

  report.targetClickPermitted = clickPermitted(facilities, element, *targetPID, fallbackClickAtQuartzPoint);
  // Must be read before the warp below, or the original position is lost.
  const auto pointerBefore = ax.currentPointerQuartzLocation();
  AccessibilitySupport::FocusSnapshot last;
  if (report.targetClickPermitted) {
    // The dereference relies on clickPermitted refusing an empty point.
    facilities.pointer.warp(*fallbackClickAtQuartzPoint);
    const bool posted = postPhysicalLeftClick(facilities.events, facilities.desktop.screens, *fallbackClickAtQuartzPoint);
    last = AccessibilitySupport::focusSnapshot(desktop, element);
    if (posted) {
      // Focus may follow the click with a delay, so it is polled up to five times, about 50 ms in
      // all. If the second poll confirms it, the loop ends after about 20 ms; if the snapshot
      // above already did, there is no wait.
      for (int wait = 0; wait < 5 && !last.confirmsFocus(); ++wait) {
        // A cancelled sleep returns at once; the remaining checks still run.
        co_await platform::sleepFor(facilities.scheduler, 10ms, cancellation, platform::TimerClock::continuous);
        last = AccessibilitySupport::focusSnapshot(desktop, element);
      }
    }
    report.targetClickDispatched = posted;
    // Restored only after the polling, so the pointer stays on the target while the click is
    // handled. With no known earlier position it remains at the click point.
    if (pointerBefore) facilities.pointer.warp(*pointerBefore);
  } else {
    last = AccessibilitySupport::focusSnapshot(desktop, element);
    report.targetClickDispatched = false;
  }
  report.finalFocus = last;
  // Focus that arrives late also yields afterTargetClick when no click was sent;
  // targetClickDispatched tells the two cases apart.
  report.stage = last.confirmsFocus() ? ActivationFocusStage::afterTargetClick : ActivationFocusStage::failed;
  co_return report;
}

// True means both events were handed over for posting, not that the target reacted; the caller
// checks that through focus snapshots.
bool FocusCommitment::postPhysicalLeftClick(platform::EventSystem& events, const platform::Screens& screens,
                                            platform::Point quartzPoint) {
  if (!events.canCreateEvents()) return false;
  // Mouse events carry bottom-left points; the click is asked for in Quartz ones.
  const auto screenList = screens.screens();
  // The vertical flip is measured from the top of the first listed screen: with maxY 900, a Quartz
  // y of 100 becomes 800.
  const double height = screenList.empty() ? 0 : screenList.front().frame.maxY();
  const platform::Point location{quartzPoint.x, height - quartzPoint.y};
  for (auto type : {platform::InputEvent::Type::leftMouseDown, platform::InputEvent::Type::leftMouseUp}) {
    auto event = platform::InputEvent::mouse(type, location);
    event.userData = kSyntheticEventTag;
    events.post(event);
  }
  return true;
}

// An element that already had focus keeps the user's selection and is only read. Otherwise the
// caret goes to the end, and the report carries what verified() needs to judge the result.
ActivationCaretPlacementReport FocusCommitment::placeCaretForDictationActivation(const AXFacilities& desktop,
                                                                                const AXElement& element,
                                                                                bool targetWasAlreadyFocused) {
  ActivationCaretPlacementReport report;
  const auto before = AccessibilitySupport::insertionDiagnosticSnapshot(desktop, element);
  if (targetWasAlreadyFocused) {
    report.action = DictationActivationCaretAction::preserveExistingSelection;
    report.selectionAfter = before.selectedRange;
    return report;
  }
  report.action = DictationActivationCaretAction::moveToEnd;
  auto counted = AccessibilitySupport::copyAttribute<int64_t>(desktop.accessibility, "AXNumberOfCharacters", element);
  // The length from the snapshot wins, and the separate attribute only fills in when that is
  // absent. A length of zero is still a known count and leads to a write at position 0.
  report.characterCount = before.valueLength ? before.valueLength : counted;
  // Without a count there is no end position to write, so setterError stays empty and the report
  // does not verify.
  if (!report.characterCount) {
    report.selectionAfter = before.selectedRange;
    return report;
  }
  report.setterError =
      desktop.accessibility.setAttributeValue(element, "AXSelectedTextRange", ax::TextRange{*report.characterCount, 0});
  // Read back from the element, because a successful return code alone does not show where the
  // caret ended up.
  report.selectionAfter = AccessibilitySupport::insertionDiagnosticSnapshot(desktop, element).selectedRange;
  return report;
}

// Brings the application forward first, then the first window found in the element's ancestor
// chain, and stops there. Results are ignored, so each step is best effort; if no window lies
// within maximumDepth, only the application is affected.
void FocusCommitment::presentOwningWindow(const AXFacilities& desktop, const AXElement& element, int maximumDepth) {
  auto& ax = desktop.accessibility;
  if (auto pid = AccessibilitySupport::processIdentifier(ax, element)) {
    ax.setAttributeValue(ax.applicationElement(*pid), "AXFrontmost", true);
  }
  for (const auto& member : AccessibilitySupport::ancestorChain(ax, element, maximumDepth)) {
    if (AccessibilitySupport::facts(ax, member).role != "AXWindow") continue;
    ax.setAttributeValue(member, "AXMinimized", false);
    ax.setAttributeValue(member, "AXMain", true);
    ax.setAttributeValue(member, "AXFocused", true);
    ax.performAction(member, "AXRaise");
    return;
  }
}

std::optional<AccessibilitySupport::EditableTarget> FocusCommitment::activeApplicationFocusedEditableTarget(
    const AXFacilities& desktop, int32_t processIdentifier) {
  if (frontmostProcess(desktop.workspace) != std::optional<int32_t>(processIdentifier)) return std::nullopt;
  auto& ax = desktop.accessibility;
  auto focused = AccessibilitySupport::copyAttribute<AXElement>(ax, "AXFocusedUIElement",
                                                                ax.applicationElement(processIdentifier));
  if (!focused) return std::nullopt;
  auto target = AccessibilitySupport::editableTarget(desktop, *focused, std::nullopt, false, false,
                                                     AccessibilitySupport::kAncestorDepth);
  // Resolution may return a different element from the focused one it started with, so focus is
  // confirmed again on the result before it is handed out.
  if (!target || !AccessibilitySupport::focusSnapshot(desktop, target->element).confirmsFocus()) return std::nullopt;
  return target;
}

// System search is judged by keyboard ownership rather than by being frontmost. For other
// processes, being frontmost is enough: this does not check that the element itself has focus.
bool AccessibilitySupport::ownsInputContext(const AXFacilities& desktop, const AXElement& element) {
  auto pid = processIdentifier(desktop.accessibility, element);
  if (!pid) return false;
  if (SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *pid)) {
    return SystemSearchOwnership::ownsKeyboard(desktop, element, std::nullopt, std::nullopt);
  }
  return frontmostProcess(desktop.workspace) == pid;
}

}  // namespace rz
