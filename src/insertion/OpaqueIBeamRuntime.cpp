/*
 * Captures a place on screen as a target, then re-checks that target around each click or paste
 * aimed at it. The window list and the frontmost application feed windowValidation; lateValidation
 * adds the pointer, cursor and Accessibility checks, and the first mismatch becomes the answer and
 * the logged word. focusSavedPoint and postPaste each check twice, once before acting and once
 * after the step that takes time or changes something. No state is kept between calls, so the
 * caller carries the target from capture through focus to paste, and then the open transaction.
 */
#include "insertion/OpaqueIBeamRuntime.h"

#include <array>
#include <cmath>
#include <limits>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/CursorClassifier.h"
#include "accessibility/FocusCommitment.h"
#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/process.h"

namespace rz {

using platform::InputEvent;
using Validation = OpaqueIBeamTargetValidation;

// Seven letters at eight bits each fill 56 bits, so the tag stays positive in an int64_t. The
// literal pins the value against a change to the letters or to the packing.
static_assert(OpaqueIBeamRuntime::kInputTag == 0x4B4553544B4559);

namespace {

// Indexed by the enumerator's value, so the words must stay in the enum's order. The assertion
// below compares the count alone and would not notice two words swapped.
constexpr std::array<const char*, 9> kValidationWords = {
    "ready",          "frontmost_process_changed", "bundle_changed", "window_unavailable", "window_changed",
    "window_geometry_changed", "pointer_moved", "cursor_changed", "accessibility_veto",
};
static_assert(static_cast<std::size_t>(Validation::accessibilityVeto) + 1 == kValidationWords.size(),
              "one word per validation, in order");

// On-screen windows only, without the desktop's own (the window list's
// option bits).
constexpr uint32_t kOnScreenOnly = 1u << 0;
// Bit 4, which together with bit 0 above gives the option value 17 passed to the window list.
constexpr uint32_t kExcludeDesktopElements = 1u << 4;

void record(const std::string& message, DiagnosticLevel level) { Diagnostics::shared().record(message, level); }

// A whole number the window list gave as a number; none for anything that
// cannot stand for one (non-finite, out of range).
std::optional<int64_t> integerAt(const platform::PropertyValue& entry, const std::string& key) {
  // The finite and range tests come before the cast because converting a double that does not fit
  // the integer type is undefined. A fraction is cut toward zero, so 12.7 becomes 12.
  const auto number = entry.numberAt(key);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  constexpr double kLimit = 9007199254740992.0;  // 2^53: every integer below is exact
  if (*number <= -kLimit || *number >= kLimit) return std::nullopt;
  return static_cast<int64_t>(*number);
}

// CGRectMakeWithDictionaryRepresentation, refusing what no window can have.
std::optional<platform::Rect> boundsOf(const platform::PropertyValue& entry) {
  const auto* bounds = entry.find("kCGWindowBounds");
  if (!bounds || bounds->kind != platform::PropertyValue::Kind::dictionary) return std::nullopt;
  const auto x = bounds->numberAt("X"), y = bounds->numberAt("Y");
  const auto width = bounds->numberAt("Width"), height = bounds->numberAt("Height");
  // All four numbers are required, since a frame with one side guessed could match the wrong
  // point. Negative origins are accepted: in Quartz coordinates a display left of the main one has
  // negative x.
  if (!x || !y || !width || !height) return std::nullopt;
  for (double value : {*x, *y, *width, *height}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return platform::Rect{{*x, *y}, {*width, *height}};
}

// Both fields come from one lookup, so they describe the same application. Both are empty when
// nothing is frontmost, and every check that reads them treats an empty field as a mismatch.
struct FrontmostFacts {
  std::optional<int32_t> processIdentifier;
  std::optional<std::string> bundleIdentifier;
};

FrontmostFacts frontmost(const OpaqueIBeamDesktop& desktop) {
  FrontmostFacts facts;
  if (auto application = desktop.insertion.ax.workspace.frontmostApplication()) {
    facts.processIdentifier = application->processIdentifier();
    facts.bundleIdentifier = application->bundleIdentifier();
  }
  return facts;
}

// The answer is the first difference in enum order. If another application came forward and the
// window moved as well, the result is frontmostProcessChanged, and the frame is not compared.
Validation windowValidation(const OpaqueIBeamDesktop& desktop, const OpaqueIBeamTarget& target,
                            const FrontmostFacts& front) {
  // Looked up at the saved point, not at the pointer's present place; lateValidation tests the
  // pointer separately.
  const auto window = OpaqueIBeamRuntime::frontmostOrdinaryWindow(desktop.windowList, target.quartzPoint);
  if (!front.processIdentifier || *front.processIdentifier != target.processIdentifier) {
    return Validation::frontmostProcessChanged;
  }
  if (!front.bundleIdentifier || *front.bundleIdentifier != target.bundleIdentifier) return Validation::bundleChanged;
  if (!window) return Validation::windowUnavailable;
  // The owner is compared with the application in front now, which the test above has already
  // shown to be the target's own process.
  if (window->windowID != target.window.windowID || window->ownerPID != *front.processIdentifier) {
    return Validation::windowChanged;
  }
  // The frame must match exactly: a window dragged by one point, or resized away from the saved
  // point, is refused even though it still covers that point.
  if (window->bounds != target.window.bounds) return Validation::windowGeometryChanged;
  return Validation::ready;
}

std::string prefixed(const char* category, const std::string& attemptID) {
  return std::string("[") + category + "] id=" + attemptID;
}

}  // namespace

const char* rawText(OpaqueIBeamTargetValidation validation) {
  const auto index = static_cast<std::size_t>(validation);
  return index < kValidationWords.size() ? kValidationWords[index] : "ready";
}

std::optional<OpaqueIBeamWindowSnapshot> OpaqueIBeamRuntime::frontmostOrdinaryWindow(
    const platform::WindowInfoList& windows, platform::Point quartzPoint) {
  // The window list is ordered front to back, so the first entry that passes the tests below is
  // the one on top at the point.
  auto list = windows.copyWindowInfo(kOnScreenOnly | kExcludeDesktopElements, 0);
  if (!list || list->kind != platform::PropertyValue::Kind::array) return std::nullopt;
  for (const auto& entry : list->array) {
    if (entry.kind != platform::PropertyValue::Kind::dictionary) continue;
    // Menus, panels and this program's own floating panels sit on other
    // levels; only ordinary application windows can hold the field.
    const auto layer = entry.numberAt("kCGWindowLayer");
    // An entry without a layer is skipped like one on another level, so an overlay covering the
    // point does not hide the ordinary window beneath it.
    if (!layer || *layer != 0) continue;
    const auto owner = integerAt(entry, "kCGWindowOwnerPID");
    const auto number = integerAt(entry, "kCGWindowNumber");
    const auto bounds = boundsOf(entry);
    if (!owner || !number || !bounds) continue;
    if (!bounds->contains(quartzPoint)) continue;
    return OpaqueIBeamWindowSnapshot{static_cast<uint32_t>(*number), static_cast<int32_t>(*owner), *bounds};
  }
  return std::nullopt;
}

std::optional<OpaqueIBeamTarget> OpaqueIBeamRuntime::capture(const OpaqueIBeamDesktop& desktop,
                                                             platform::Point quartzPoint) {
  const auto front = frontmost(desktop);
  // This program itself is refused as a destination, so a capture made while it is in front yields
  // nothing.
  if (!front.processIdentifier || *front.processIdentifier == platform::process::pid()) return std::nullopt;
  if (!front.bundleIdentifier) return std::nullopt;
  auto window = frontmostOrdinaryWindow(desktop.windowList, quartzPoint);
  // If a different application's ordinary window lies on top at the point, the frontmost
  // application does not own the spot and there is no target.
  if (!window || window->ownerPID != *front.processIdentifier) return std::nullopt;
  return OpaqueIBeamTarget{*front.processIdentifier, *front.bundleIdentifier, quartzPoint, *window,
                           desktop.insertion.scheduler.clock().systemUptimeSeconds()};
}

OpaqueIBeamTargetValidation OpaqueIBeamRuntime::validation(const OpaqueIBeamDesktop& desktop,
                                                           const OpaqueIBeamTarget& target) {
  return windowValidation(desktop, target, frontmost(desktop));
}

OpaqueIBeamTargetValidation OpaqueIBeamRuntime::lateValidation(const OpaqueIBeamDesktop& desktop,
                                                               const OpaqueIBeamTarget& target) {
  // The veto asks the application that was frontmost when the checks began.
  const auto front = frontmost(desktop);
  // The cheaper identity checks go first; the pointer, the cursor and the query to the other
  // application are reached only when the window is still the captured one.
  if (auto early = windowValidation(desktop, target, front); early != Validation::ready) return early;
  auto& accessibility = desktop.insertion.ax.accessibility;
  const auto pointer = accessibility.currentPointerQuartzLocation();
  // Written so that a distance that is not a number counts as moved.
  if (!pointer ||
      !(std::hypot(pointer->x - target.quartzPoint.x, pointer->y - target.quartzPoint.y) <= kPointerTolerance)) {
    return Validation::pointerMoved;
  }
  if (!CursorClassifier::isTextCursor(desktop.pointer.systemCursor())) return Validation::cursorChanged;
  if (AccessibilitySupport::opaqueIBeamLateExplicitVeto(accessibility, target.quartzPoint, front.processIdentifier)) {
    return Validation::accessibilityVeto;
  }
  return Validation::ready;
}

// The desktop, target, id and token are taken by value because the coroutine suspends, and
// references to the caller's variables could dangle by the time it resumes.
platform::Task<bool> OpaqueIBeamRuntime::focusSavedPoint(OpaqueIBeamDesktop desktop, OpaqueIBeamTarget target,
                                                         std::string attemptID,
                                                         platform::CancellationToken cancellation) {
  RZ_ASSERT_MAIN_THREAD();
  const auto before = lateValidation(desktop, target);
  if (before != Validation::ready) {
    record(prefixed("OpaqueIBeamFocus", attemptID) + " clickPosted=false validation=" + rawText(before),
           DiagnosticLevel::warning);
    co_return false;
  }
  // Read before the warp, since afterwards the user's own position is lost. The check above
  // allowed up to one point of difference, so this may not equal the saved point.
  const auto remembered = desktop.insertion.ax.accessibility.currentPointerQuartzLocation();
  auto putPointerBack = [&] {
    if (remembered) desktop.pointer.warp(*remembered);
  };
  desktop.pointer.warp(target.quartzPoint);
  // A false result leaves through the same pointer return as the other exits after the warp; no
  // settling wait is made.
  if (!FocusCommitment::postPhysicalLeftClick(desktop.insertion.events, desktop.insertion.ax.screens,
                                              target.quartzPoint)) {
    record(prefixed("OpaqueIBeamFocus", attemptID) + " clickPosted=false validation=ready reason=event_creation_failed",
           DiagnosticLevel::warning);
    putPointerBack();
    co_return false;
  }
  const auto slept = co_await platform::sleepFor(desktop.insertion.scheduler, kClickSettleDelay, cancellation, platform::TimerClock::continuous);
  // The token is asked again because cancellation can arrive after the timer has fired but before
  // this coroutine resumes.
  if (slept == platform::SleepResult::cancelled || cancellation.isCancelled()) {
    putPointerBack();
    co_return false;
  }
  // Checked before the pointer goes back, so the distance is measured from where the pointer
  // stands after the click. A user who moved it more than one point during the wait gets
  // pointerMoved, and a false result.
  const auto after = lateValidation(desktop, target);
  record(prefixed("OpaqueIBeamFocus", attemptID) + " clickPosted=true validation=" + rawText(after),
         DiagnosticLevel::notice);
  putPointerBack();
  co_return after == Validation::ready;
}

std::shared_ptr<PasteboardTransaction> OpaqueIBeamRuntime::postPaste(const OpaqueIBeamDesktop& desktop,
                                                                     const std::string& text,
                                                                     const OpaqueIBeamTarget& target,
                                                                     const std::string& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string line = prefixed("OpaqueIBeamPaste", attemptID);
  const auto before = lateValidation(desktop, target);
  if (before != Validation::ready) {
    record(line + " eventsPosted=false stage=before_clipboard validation=" + rawText(before),
           DiagnosticLevel::warning);
    return nullptr;
  }
  // The key events are made before the clipboard is touched, so a failure here leaves nothing to
  // restore.
  auto events = pasteEvents(desktop.insertion.events);
  if (!events) {
    record(line + " eventsPosted=false stage=before_clipboard reason=event_creation_failed", DiagnosticLevel::warning);
    return nullptr;
  }
  auto transaction =
      desktop.insertion.pasteboard ? PasteboardTransaction::begin(text, desktop.insertion.pasteboard) : nullptr;
  // A desktop without a pasteboard ends here as well, with the same stage_failed reason as a
  // refused staging.
  if (!transaction) {
    record(line + " eventsPosted=false stage=clipboard reason=stage_failed", DiagnosticLevel::warning);
    return nullptr;
  }
  // Staging reads and rewrites the pasteboard, and the user may switch windows meanwhile. Without
  // this second check the keys could go to whatever application is now in front.
  const auto staged = lateValidation(desktop, target);
  if (staged != Validation::ready) {
    const auto restoration = transaction->restoreIfOwned();
    record(line + " eventsPosted=false stage=after_clipboard validation=" + rawText(staged) +
               " restoration=" + rawText(restoration),
           DiagnosticLevel::warning);
    return nullptr;
  }
  // Key down must precede key up. The destination reads the pasteboard when it handles the keys,
  // after this returns, so the transaction is handed back open instead of being restored here.
  desktop.insertion.events.post(events->first);
  desktop.insertion.events.post(events->second);
  record(line + " eventsPosted=true route=frontmost_hid targetPID=" + std::to_string(target.processIdentifier) +
             " windowID=" + std::to_string(target.window.windowID),
         DiagnosticLevel::notice);
  return transaction;
}

bool OpaqueIBeamRuntime::postReturn(KeyboardSubmitter::Shortcut, const OpaqueIBeamTarget&,
                                    const std::string& attemptID) {
  record(prefixed("OpaqueIBeamSubmit", attemptID) + " eventsPosted=false reason=insertion_unverified",
         DiagnosticLevel::warning);
  return false;
}

// Both events carry the Command flag, so the release belongs to the same shortcut as the press.
// The pair is tagged before it is returned.
std::optional<std::pair<InputEvent, InputEvent>> OpaqueIBeamRuntime::pasteEvents(const platform::EventSystem& events) {
  if (!events.canCreateEvents()) return std::nullopt;
  platform::EventFlags command;
  command.command = true;
  auto down = InputEvent::key(InputEvent::kKeyCodeV, true, command, "v");
  auto up = InputEvent::key(InputEvent::kKeyCodeV, false, command, "v");
  down.sourceState = up.sourceState = InputEvent::SourceState::hidSystem;
  markAsRirerezuduInput({&down, &up});
  return std::pair{std::move(down), std::move(up)};
}

void OpaqueIBeamRuntime::markAsRirerezuduInput(std::initializer_list<InputEvent*> events) {
  for (auto* event : events) {
    // Replaces whatever user data the event carried; null pointers in the list are skipped.
    if (event) event->userData = kInputTag;
  }
}

}  // namespace rz
