/*
 * Sends a web composer's content either by pressing its captured button or, for a few sites, by a
 * Command-Return keystroke. The submit entry point builds one shared Send object, which remembers
 * the editor's process, window and starting text and hands the run loop a set of callbacks. The
 * loop waits for an enabled button, checks ownership again right before acting, dispatches at most
 * once, and after a press or click watches the editor for signs that it emptied. Callbacks report
 * what they saw through one diagnostic record, so the loop holds the decisions while Send holds
 * the desktop work and the shared state.
 */
#include "insertion/WebActionSubmission.h"

#include <cmath>
#include <memory>
#include <utility>

#include "foundation/Diagnostics.h"
#include "insertion/Submission.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "platform/url.h"
#include "reporting/SendTraces.h"

namespace rz {

namespace ax = platform::ax;
using Result = WebActionSubmissionResult;
using Support = WebActionPressSupport;

// These texts go into the diagnostic metadata as the stage result. The switch has no default, so a
// compiler can warn about an enumerator without a text; the return after it covers a value outside
// the enumeration.
const char* rawText(WebActionSubmissionResult result) {
  switch (result) {
    case Result::observedCleared: return "observed_cleared";
    case Result::observedDismissed: return "observed_dismissed";
    case Result::dispatchedUnconfirmed: return "dispatched_unconfirmed";
    case Result::shortcutDispatched: return "shortcut_dispatched";
    case Result::unavailable: return "unavailable";
    case Result::cancelled: return "cancelled";
    case Result::ownershipChanged: return "ownership_changed";
    case Result::disabled: return "disabled";
    case Result::unsupported: return "unsupported";
    case Result::supportReadFailed: return "support_read_failed";
    case Result::pressFailed: return "press_failed";
  }
  return "unavailable";
}

// True once something may have reached the page, confirmed or not. A press that returned an error
// counts too, because run answers dispatchedUnconfirmed for it. A caller that treats true as
// delivered would overstate what is known.
bool isDispatched(WebActionSubmissionResult result) {
  return result == Result::observedCleared || result == Result::observedDismissed ||
         result == Result::dispatchedUnconfirmed || result == Result::shortcutDispatched;
}

const char* rawText(WebActionPressSupport::Kind kind) {
  switch (kind) {
    case Support::Kind::readFailed: return "read_failed";
    case Support::Kind::supported: return "supported";
    case Support::Kind::unsupported: return "unsupported";
    case Support::Kind::malformed: return "malformed";
  }
  return "malformed";
}

// ---------------------------------------------------------------------------
// Command-Return

const std::set<std::string>& WebComposerKeyboardPolicy::commandReturnHosts() {
  // Matched exactly against a lowercased host, so entries must be lowercase, and a subdomain such
  // as "mobile.x.com" does not match without an entry of its own.
  static const std::set<std::string> hosts{"x.com", "www.x.com", "twitter.com", "www.twitter.com"};
  return hosts;
}

bool WebComposerKeyboardPolicy::usesCommandReturn(const std::optional<std::string>& browserBundleIdentifier,
                                                  const std::optional<std::string>& documentURL,
                                                  DestinationSendPresentation presentation,
                                                  DestinationSendPresentation buttonAction) {
  if (browserBundleIdentifier != std::optional<std::string>("com.google.Chrome")) return false;
  if (presentation != DestinationSendPresentation::reply) return false;
  if (buttonAction != DestinationSendPresentation::reply && buttonAction != DestinationSendPresentation::post) {
    return false;
  }
  if (!documentURL) return false;
  // The parser takes absolute addresses only; a page's fragment (everything
  // from the first "#") says nothing about its scheme or host.
  const auto url = platform::parseURL(documentURL->substr(0, documentURL->find('#')));
  if (!url || !url->host || platform::lowercased(url->scheme) != "https") return false;
  return commandReturnHosts().contains(platform::lowercased(*url->host));
}

// ---------------------------------------------------------------------------
// The state machine

platform::Task<WebActionSubmissionResult> WebActionSubmission::run(Environment environment) {
  // The environment is taken by value, so its callbacks live in the coroutine frame and stay valid
  // across each pause.
  auto& e = environment;
  // Counts reads over the whole run, so the diagnostic attempt number keeps rising across passes.
  // The retry flag beside it is not reset either: one bad read is forgiven per run, not per pass.
  int supportReads = 0;
  bool supportRetried = false;
  for (int pass = 1; pass <= kMaximumPasses; ++pass) {
    if (e.cancelled()) co_return Result::cancelled;
    if (!e.ownershipMatches()) co_return Result::ownershipChanged;
    // A disabled button uses up a pass and a pause, so the pass limit also bounds how long the run
    // waits for the page to enable it.
    if (!e.buttonEnabled()) {
      co_await e.pause();
      continue;
    }
    // The presence of this callback selects the keyboard path. It ends the run at once, without
    // reading press support and without watching the editor afterwards.
    if (e.commandReturn) {
      if (e.cancelled() || !e.ownershipMatches()) co_return Result::ownershipChanged;
      if (!e.buttonEnabled()) {
        co_await e.pause();
        continue;
      }
      co_return e.commandReturn() ? Result::shortcutDispatched : Result::unavailable;
    }
    // Read before the last ownership and button checks, because this call into the other
    // application takes time in which the page can change.
    const auto support = e.pressSupport();
    e.observeSupportRead(support, ++supportReads);
    // Both kinds mean the actions are unknown, which differs from a readable list without a press
    // action. Falling through to the synthetic click here would act on a guess.
    if (support.kind == Support::Kind::readFailed || support.kind == Support::Kind::malformed) {
      if (supportRetried) co_return Result::supportReadFailed;
      supportRetried = true;
      co_await e.pause();
      continue;
    }
    // The last look before anything reaches the page.
    if (e.cancelled() || !e.ownershipMatches()) co_return Result::ownershipChanged;
    if (!e.buttonEnabled()) {
      co_await e.pause();
      continue;
    }
    if (support.kind == Support::Kind::supported) {
      // An unacknowledged press may still have sent; watching could not
      // tell a slow page from a dead one, so it is left unconfirmed.
      if (!e.press()) co_return Result::dispatchedUnconfirmed;
    } else if (!e.clickUnsupported()) {
      // The click reported that it posted nothing, so this result counts as not dispatched.
      co_return Result::unsupported;
    }
    // From here on the button is never touched again.
    for (int check = 1; check <= kMaximumChecks; ++check) {
      // A cancellation after the dispatch cannot take it back. Answering cancelled here would tell
      // the caller that nothing was sent, and a repeat could send twice.
      if (e.cancelled()) co_return Result::dispatchedUnconfirmed;
      if (auto outcome = e.observedOutcome()) co_return *outcome;
      co_await e.pause();
    }
    co_return Result::dispatchedUnconfirmed;
  }
  // Reached when no pass got as far as a dispatch or an earlier answer, as when the button stayed
  // disabled throughout.
  co_return Result::disabled;
}

// ---------------------------------------------------------------------------
// The send against the desktop

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// True for an empty string and for one made of white space alone, since neither yields a piece.
bool isBlank(const std::string& text) { return platform::whiteSpaceSeparatedPieces(text).empty(); }

// No value together with a success code means the attribute was read but held no string; any other
// code is the read error itself.
struct EditorValue {
  std::optional<std::string> value;  // none on an error or a value that is no string
  int32_t error = ax::kSuccess;
};

EditorValue editorValue(platform::Accessibility& accessibility, const AXElement& element) {
  const auto read = accessibility.copyAttributeValue(element, "AXValue");
  if (read.error != ax::kSuccess) return {std::nullopt, read.error};
  return {ax::stringValue(read), ax::kSuccess};
}

// A cancelled pause simply ends; the run looks at the cancellation itself.
platform::Task<void> pause(platform::Scheduler& scheduler, platform::CancellationToken cancellation) {
  co_await platform::sleepFor(scheduler, WebActionSubmission::kPause, std::move(cancellation),
                              platform::TimerClock::continuous);
}

// One diagnostic line. Stage and result are always written, while an empty optional leaves its key
// out, so an absent value stays distinct from zero or false.
struct StageLine {
  std::string stage;
  std::string result;
  std::optional<int32_t> axError;
  std::optional<int> readAttempt;
  std::optional<bool> dispatched;
  DiagnosticMetadata clickFacts;
};

// Everything one send remembers; nothing outlives the call.
class Send : public std::enable_shared_from_this<Send> {
 public:
  Send(const WebSendDesktop& desktop, CapturedWebAction capture, std::string attemptID,
       platform::CancellationToken cancellation)
      : desktop_(desktop),
        accessibility_(desktop.insertion.ax.accessibility),
        capture_(std::move(capture)),
        attemptID_(std::move(attemptID)),
        cancellation_(std::move(cancellation)) {}

  // Fixes the identity of the target first, then picks the keyboard or button path, then runs the
  // loop and records its outcome. The process and window found here are the baseline that later
  // ownership checks compare with, so they must be stored before the environment is used.
  platform::Task<Result> perform(const AXElement& resolvedEditor) {
    RZ_ASSERT_MAIN_THREAD();
    // These three answers come before anything is tried and write nothing.
    if (!(capture_.editor == resolvedEditor)) co_return Result::unavailable;
    const auto pid = AccessibilitySupport::processIdentifier(accessibility_, capture_.editor);
    if (!pid) co_return Result::unavailable;
    const auto window = AccessibilitySupport::owningWindowIdentity(accessibility_, capture_.editor);
    if (!window) co_return Result::unavailable;
    pid_ = *pid;
    window_ = *window;

    const auto bundle = AccessibilitySupport::bundleIdentifier(desktop_.insertion.ax, capture_.editor);
    std::optional<std::string> address;
    // The address is read just when the policy could still say yes. These conditions repeat the
    // policy's own first checks, so widening the policy without widening them would leave it with
    // no address and a false answer.
    if (capture_.presentation == DestinationSendPresentation::reply &&
        (capture_.buttonAction == DestinationSendPresentation::reply ||
         capture_.buttonAction == DestinationSendPresentation::post) &&
        bundle == std::optional<std::string>("com.google.Chrome")) {
      address = WebComposerAccessibility::documentURL(accessibility_, desktop_.insertion.ax.clock, capture_.editor);
    }
    const bool useCommandReturn =
        WebComposerKeyboardPolicy::usesCommandReturn(bundle, address, capture_.presentation, capture_.buttonAction);
    // Must be read before the dispatch, since observedOutcome compares against it. The keyboard
    // path does no watching and needs no starting value.
    if (!useCommandReturn) before_ = editorValue(accessibility_, capture_.editor);

    const auto result = co_await WebActionSubmission::run(environment(useCommandReturn));
    // A dispatched shortcut is recorded as "posted", not by its raw text, so a log reader must not
    // search this stage for "shortcut_dispatched".
    record({.stage = "outcome",
            .result = result == Result::shortcutDispatched ? "posted" : rawText(result),
            .dispatched = isDispatched(result)});
    co_return result;
  }

 private:
  WebActionSubmission::Environment environment(bool useCommandReturn) {
    // Each callback holds a share of this object, which keeps it alive while the loop is
    // suspended. The object must already be owned by a shared pointer, as submit arranges, and it
    // does not store the environment, which would form a cycle.
    auto self = shared_from_this();
    WebActionSubmission::Environment e{
        .ownershipMatches = [self] { return self->ownershipMatches(); },
        .buttonEnabled = [self] { return self->buttonEnabled(); },
        .pressSupport = [self] { return WebActionSubmission::pressSupport(self->accessibility_, self->capture_.button); },
        .press = [self] { return self->press(); },
        .clickUnsupported = [self] { return self->clickUnsupported(); },
        .observedOutcome = [self] { return self->observedOutcome(); },
        .pause = [self] { return pause(self->desktop_.insertion.scheduler, self->cancellation_); },
        .cancelled = [self] { return self->cancellation_.isCancelled(); },
        .observeSupportRead =
            [self](Support support, int attempt) {
              self->record({.stage = "support_read",
                            .result = rawText(support.kind),
                            .axError = support.kind == Support::Kind::readFailed ? support.error : 0,
                            .readAttempt = attempt});
            },
        .commandReturn = {},
    };
    // Left empty otherwise, because run takes the keyboard path whenever this callback is set.
    if (useCommandReturn) e.commandReturn = [self] { return self->commandReturn(); };
    return e;
  }

  // Whether the field, its window, the button and the capture still belong
  // together. Synchronous: a page may change between any two awaits.
  bool ownershipMatches() {
    // Records the first check that failed and answers false, so one rejected look writes one
    // ownership line.
    auto rejected = [this](const char* reason) {
      record({.stage = "ownership", .result = reason, .dispatched = false});
      return false;
    };
    if (!inRememberedWindow(capture_.editor)) return rejected("editor_window_changed");
    if (!inRememberedWindow(capture_.button)) return rejected("button_window_changed");
    if (!AccessibilitySupport::isActiveFocusTarget(desktop_.insertion.ax, capture_.editor)) {
      return rejected("focus_changed");
    }
    // Captures the composer anew from the same editor and compares it with the original, which
    // catches a page that rebuilt its controls while the window and focus stayed the same.
    WebComposerAccessibility again(desktop_.insertion.ax, WebComposerAccessibility::kSendBudget);
    if (!WebComposerAccessibility::sameCapture(capture_, again.capture(capture_.editor))) {
      return rejected("capture_changed");
    }
    return true;
  }

  bool inRememberedWindow(const AXElement& element) {
    // Compared as optionals with a present value on the right, so a failed read is a mismatch and
    // not a pass.
    return AccessibilitySupport::processIdentifier(accessibility_, element) == std::optional<int32_t>(pid_) &&
           AccessibilitySupport::owningWindowIdentity(accessibility_, element) == std::optional<uint64_t>(window_);
  }

  bool buttonEnabled() {
    // A missing or unreadable attribute counts as disabled, which makes the loop wait instead of
    // pressing.
    return WebComposerAccessibility::attribute<bool>(accessibility_, capture_.button, "AXEnabled") ==
           std::optional<bool>(true);
  }

  // Recorded as dispatched even when an error comes back, because an error does not prove that the
  // page ignored the action.
  bool press() {
    const int32_t error = accessibility_.performAction(capture_.button, "AXPress");
    record({.stage = "press",
            .result = error == ax::kSuccess ? "acknowledged" : "uncertain",
            .axError = error,
            .dispatched = true});
    return error == ax::kSuccess;
  }

  bool commandReturn() {
    const auto dispatch = KeyboardSubmitter::submit(desktop_.insertion, KeyboardSubmitter::Shortcut::commandReturn,
                                                    capture_.editor, attemptID_, "initial");
    Diagnostics::shared().recordWithRemoteReceipt(
        std::string("[WebActionKeyboard] shortcut=command_return dispatched=") + boolText(dispatch.dispatched) +
            " retry=false",
        DiagnosticLevel::notice, {}, true);
    return dispatch.dispatched;
  }

  // Returns a result only for a field that held text before and is blank now; nothing means keep
  // watching. With "hello" before, a value of two spaces yields observedCleared, while "hell" is
  // recorded as remaining content.
  std::optional<Result> observedOutcome() {
    const auto front = desktop_.insertion.ax.workspace.frontmostApplication();
    // With another application in front, or none, the editor's state is not taken as evidence. The
    // watch goes on, so returning to the application in time can still confirm the send.
    if (!front || front->processIdentifier() != pid_) {
      observe("foreground_changed", 0);
      return std::nullopt;
    }
    const auto now = editorValue(accessibility_, capture_.editor);
    // A failed read must not pass for an emptied field, or a vanished editor would be reported as
    // a confirmed send.
    if (!now.value) {
      observe("value_read_failed", now.error);
      return std::nullopt;
    }
    // A field that held nothing before cannot show that it was sent.
    if (!before_.value || isBlank(*before_.value)) {
      observe("missing_inserted_value", before_.error);
      return std::nullopt;
    }
    if (isBlank(*now.value)) {
      observe("blank_editor", 0);
      return Result::observedCleared;
    }
    observe("content_remains", 0);
    return std::nullopt;
  }

  // Writes an observation only when it differs from the last one written.
  void observe(const char* reason, int32_t error) {
    // The error is part of the key, so the same reason with a new code is written again. Only the
    // last key is kept: "content_remains:0", then "foreground_changed:0", then "content_remains:0"
    // gives three lines, while repeats in a row give one.
    std::string key = std::string(reason) + ":" + std::to_string(error);
    if (key == lastObservation_) return;
    lastObservation_ = std::move(key);
    record({.stage = "observation", .result = reason, .axError = error, .dispatched = true});
  }

  // The guarded synthetic click for a button without "AXPress". Every way
  // out after the pointer moved puts it back.
  bool clickUnsupported() {
    // Names the guard that stopped the click, so the diagnostics tell apart failures that share
    // the result "click_blocked".
    auto rejected = [this](const char* result, const char* guardName, DiagnosticMetadata facts = {}) {
      facts["webActionClickGuard"] = guardName;
      record({.stage = "click", .result = result, .dispatched = false, .clickFacts = std::move(facts)});
      return false;
    };
    if (cancellation_.isCancelled() || !ownershipMatches()) return rejected("ownership_changed", "ownership");

    auto& screens = desktop_.insertion.ax.screens;
    // The frame goes from top-left to bottom-left coordinates and back. A failure at any step
    // leaves it empty, and the bottom-left version is kept for the comparison after the pointer
    // has moved.
    const auto quartzRead = AccessibilitySupport::frame(accessibility_, capture_.button);
    const auto appKit = quartzRead ? AccessibilitySupport::appKitFrame(screens, *quartzRead) : std::nullopt;
    const auto frame = appKit ? AccessibilitySupport::quartzFrame(screens, *appKit) : std::nullopt;
    if (!frame) return rejected("click_blocked", "geometry");

    // Without a known starting position the pointer could not be put back, so no click is tried.
    const auto pointerBefore = accessibility_.currentPointerQuartzLocation();
    if (!pointerBefore) return rejected("click_blocked", "pointer");

    // An origin of (100, 40) and a size of 80 by 20 give the point (140, 50).
    const platform::Point centre{frame->origin.x + frame->size.width / 2, frame->origin.y + frame->size.height / 2};
    // The answers are gathered before the test instead of being chained inside it, so a rejection
    // can record all four facts and not just the first that failed.
    const bool hit = hitMatches(centre);
    const bool owned = ownershipMatches();
    const bool enabled = buttonEnabled();
    const bool held = desktop_.pointer.isLeftButtonDown();
    // An infinite or not-a-number coordinate would make the target meaningless. The size tests
    // below are written as "not greater than zero", so they also reject not-a-number along with
    // zero and negative sizes.
    const bool finite = std::isfinite(frame->origin.x) && std::isfinite(frame->origin.y) &&
                        std::isfinite(frame->size.width) && std::isfinite(frame->size.height) &&
                        std::isfinite(centre.x) && std::isfinite(centre.y);
    if (!hit || !owned || !enabled || held || !finite || !(frame->size.width > 0) || !(frame->size.height > 0) ||
        !frame->contains(centre)) {
      return rejected("click_blocked", "pre_move",
                      {{"webActionHitMatches", boolText(hit)},
                       {"webActionOwnershipMatches", boolText(owned)},
                       {"webActionButtonEnabled", boolText(enabled)},
                       {"webActionMouseHeld", boolText(held)}});
    }

    // Events carry bottom-left points; made before the pointer moves, so a
    // click that cannot be made never moves it.
    auto& events = desktop_.insertion.events;
    const auto centreOnScreen = AccessibilitySupport::appKitPoint(screens, centre);
    const auto backOnScreen = AccessibilitySupport::appKitPoint(screens, *pointerBefore);
    if (!events.canCreateEvents() || !centreOnScreen || !backOnScreen) {
      return rejected("click_blocked", "event_creation");
    }
    using Type = platform::InputEvent::Type;
    auto down = platform::InputEvent::mouse(Type::leftMouseDown, *centreOnScreen);
    auto up = platform::InputEvent::mouse(Type::leftMouseUp, *centreOnScreen);
    auto back = platform::InputEvent::mouse(Type::mouseMoved, *backOnScreen);
    // All three events carry the same tag and source state. Their flags are emptied so that a
    // modifier key the user is holding does not turn this into a modified click.
    for (auto* event : {&down, &up, &back}) {
      event->sourceState = platform::InputEvent::SourceState::hidSystem;
      event->userData = WebActionSubmission::kSyntheticClickTag;
      event->flags = {};
    }
    // A count of one makes the pair a single click; the move event takes no count.
    down.clickState = up.clickState = 1;

    // A failed warp needs no putBack, unlike the exits below it.
    if (!desktop_.pointer.warp(centre)) return rejected("click_blocked", "pointer_move");
    // The answer is an argument, so a rejection is recorded before the pointer returns.
    auto putBack = [&](bool answer) {
      desktop_.pointer.warp(*pointerBefore);
      return answer;
    };
    if (cancellation_.isCancelled()) return putBack(rejected("click_blocked", "cancelled"));
    // The earlier checks are repeated because moving the pointer can itself change the page: hover
    // may shift the layout or open something over the button, and the user may have acted
    // meanwhile.
    if (!ownershipMatches()) return putBack(rejected("click_blocked", "post_move_ownership"));
    if (!hitMatches(centre)) return putBack(rejected("click_blocked", "post_move_hit"));
    const auto quartzAgain = AccessibilitySupport::frame(accessibility_, capture_.button);
    const auto appKitAgain = quartzAgain ? AccessibilitySupport::appKitFrame(screens, *quartzAgain) : std::nullopt;
    // Any difference in the frame stops the click, because the point was computed from the old
    // one. A failed second read is empty and therefore also differs.
    if (appKitAgain != appKit) return putBack(rejected("click_blocked", "post_move_geometry"));
    if (!buttonEnabled()) return putBack(rejected("click_blocked", "post_move_disabled"));
    if (desktop_.pointer.isLeftButtonDown()) return putBack(rejected("click_blocked", "post_move_mouse_held"));

    // The release must follow the press at the same point, and the move comes last so that it
    // cannot turn the click into a drag.
    events.post(down);
    events.post(up);
    events.post(back);
    record({.stage = "click", .result = "posted", .dispatched = true});
    return putBack(true);
  }

  // Whether the element under the point is the button or lies inside it.
  bool hitMatches(platform::Point quartzPoint) {
    std::optional<AXElement> element = AccessibilitySupport::elementAtQuartzPoint(accessibility_, quartzPoint);
    // A hit test may return a label or icon inside the button, so the parents are walked upwards.
    // The limit counts comparisons including the first element: a limit of 3 would cover the hit
    // element, its parent and its grandparent. It also stops a parent chain that loops.
    for (int compared = 0; element && compared < WebActionSubmission::kHitAncestors; ++compared) {
      if (*element == capture_.button) return true;
      element = WebComposerAccessibility::attribute<AXElement>(accessibility_, *element, "AXParent");
    }
    return false;
  }

  // Click facts go in first, so the common keys written afterwards win if a name is ever shared.
  // The trace identifier is added only when a trace source exists and knows this attempt.
  void record(StageLine line) {
    DiagnosticMetadata metadata = std::move(line.clickFacts);
    metadata["webActionStage"] = line.stage;
    metadata["webActionResult"] = line.result;
    metadata["webActionPresentation"] = rawText(capture_.presentation);
    if (desktop_.insertion.sendTraces) {
      if (auto trace = desktop_.insertion.sendTraces->sendTraceID(attemptID_)) metadata["sendTraceID"] = *trace;
    }
    if (line.axError) metadata["webActionAXError"] = std::to_string(*line.axError);
    if (line.readAttempt) metadata["webActionReadAttempt"] = std::to_string(*line.readAttempt);
    if (line.dispatched) metadata["webActionDispatched"] = boolText(*line.dispatched);
    Diagnostics::shared().recordWithRemoteReceipt("[WebAction] stage=" + line.stage, DiagnosticLevel::notice,
                                                  metadata, true);
  }

  WebSendDesktop desktop_;
  // Held by reference, so the accessibility object must outlive the send.
  platform::Accessibility& accessibility_;
  CapturedWebAction capture_;
  std::string attemptID_;
  platform::CancellationToken cancellation_;
  // Zero is just a placeholder until perform stores the real process and window.
  int32_t pid_ = 0;
  uint64_t window_ = 0;
  // Stays empty on the keyboard path.
  EditorValue before_;
  std::string lastObservation_;
};

}  // namespace

// The desktop comes in by reference and is copied when the body starts, so it must be alive until
// then. The resolved editor is a value in this coroutine's frame, which keeps the reference passed
// to perform valid for the whole send.
platform::Task<WebActionSubmissionResult> WebActionSubmission::submit(const WebSendDesktop& desktop,
                                                                      CapturedWebAction capture,
                                                                      AXElement resolvedEditor, std::string attemptID,
                                                                      platform::CancellationToken cancellation) {
  auto send = std::make_shared<Send>(desktop, std::move(capture), std::move(attemptID), std::move(cancellation));
  co_return co_await send->perform(resolvedEditor);
}

WebActionPressSupport WebActionSubmission::pressSupport(platform::Accessibility& accessibility,
                                                        const AXElement& button) {
  // A short limit of 0.03 seconds keeps an unresponsive application from blocking the main thread.
  // Setting zero after the read restores the default for this element, and that must happen before
  // the early returns below.
  accessibility.setElementMessagingTimeout(button, 0.03f);
  const auto read = accessibility.copyActionNameList(button);
  accessibility.setElementMessagingTimeout(button, 0);
  // The kinds steer the loop: a read error or a missing list earns one retry, while a complete
  // list without "AXPress", an empty one included, leads to the synthetic click.
  if (read.error != ax::kSuccess) return Support::readFailed(read.error);
  if (!read.names) return Support::malformed();
  for (const auto& name : *read.names) {
    if (name == "AXPress") return Support::supported();
  }
  return Support::unsupported();
}

}  // namespace rz
