#pragma once
// Sending a web composer's message once a dictation has been pasted into it:
// the composer's own send button (captured when the user chose Send) is
// pressed, or clicked under strict guards when it offers no press, and the
// field is watched until it empties. Before every step the field, its
// window, the button and the capture are checked again to still belong
// together, so a page that changed under us is never sent from. Reply
// composers of one social network's secure pages in Google Chrome are sent
// with Command-Return to the field instead (WebComposerKeyboardPolicy).
//
// - WebActionSubmission::run: the state machine. It calls nothing of the
//   desktop itself, only the operations of its Environment, so every path
//   can be driven by a record of plain functions.
// - WebActionSubmission::submit: the send against the desktop; builds those
//   operations and writes one "[WebAction] stage=..." line per step.
//
// The button is pressed or clicked at most once per send; after that the run
// only watches. "shortcut_dispatched" says only that the key was posted.
//
// Thread safety: main thread only. Every Accessibility call is synchronous
// and bounded by its time-out (each ownership re-check reads the composer
// again within 0.2 s, so a slow page may hold the main thread that long);
// the only suspension points are the 75 ms pauses between passes and checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "accessibility/WebComposerAccessibility.h"
#include "insertion/InsertionDesktop.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/cursor.h"

namespace rz {

// How a send ended. Declaration order is the log's order.
enum class WebActionSubmissionResult {
  observedCleared,
  observedDismissed,  // never produced here; callers read it like observedCleared
  dispatchedUnconfirmed,
  shortcutDispatched,
  unavailable,
  cancelled,
  ownershipChanged,
  disabled,
  unsupported,
  supportReadFailed,
  pressFailed,  // never produced here
};
// "observed_cleared", "observed_dismissed", "dispatched_unconfirmed",
// "shortcut_dispatched", "unavailable", "cancelled", "ownership_changed",
// "disabled", "unsupported", "support_read_failed", "press_failed".
const char* rawText(WebActionSubmissionResult result);
// Whether something was sent towards the page: observed cleared or
// dismissed, dispatched unconfirmed, or the shortcut posted.
bool isDispatched(WebActionSubmissionResult result);

// What reading a button's action names said.
struct WebActionPressSupport {
  enum class Kind { readFailed, supported, unsupported, malformed };
  Kind kind = Kind::unsupported;
  int32_t error = 0;  // the read's Accessibility error code (readFailed only)

  static WebActionPressSupport readFailed(int32_t error) { return {Kind::readFailed, error}; }
  static WebActionPressSupport supported() { return {Kind::supported, 0}; }
  static WebActionPressSupport unsupported() { return {Kind::unsupported, 0}; }
  static WebActionPressSupport malformed() { return {Kind::malformed, 0}; }
  bool operator==(const WebActionPressSupport&) const = default;
};
// "read_failed", "supported", "unsupported", "malformed".
const char* rawText(WebActionPressSupport::Kind kind);

struct WebComposerKeyboardPolicy {
  // The social network's current short domain and its former one, bare and
  // with "www.".
  static const std::set<std::string>& commandReturnHosts();
  // True only for Google Chrome, a reply composer whose button replies or
  // posts, and an https address on one of the hosts (both compared
  // lower-cased).
  static bool usesCommandReturn(const std::optional<std::string>& browserBundleIdentifier,
                                const std::optional<std::string>& documentURL,
                                DestinationSendPresentation presentation,
                                DestinationSendPresentation buttonAction);
};

// The desktop a send acts on: the insertion's facilities (Accessibility,
// workspace, screens, events, send traces) and the pointer a guarded click
// warps.
struct WebSendDesktop {
  InsertionDesktop insertion;
  platform::Pointer& pointer;
};

struct WebActionSubmission {
  static constexpr int kMaximumPasses = 20;
  static constexpr int kMaximumChecks = 20;
  static constexpr platform::Duration kPause = std::chrono::milliseconds(75);
  // The user-data tag of the guarded click's events ("CURSOR").
  static constexpr int64_t kSyntheticClickTag = 0x435552534F52;
  // Elements compared, the one hit first, when a hit test is traced up to the button.
  static constexpr int kHitAncestors = 12;

  // The operations a run is made of, in the order it first calls them.
  struct Environment {
    std::function<bool()> ownershipMatches;
    std::function<bool()> buttonEnabled;
    std::function<WebActionPressSupport()> pressSupport;
    std::function<bool()> press;             // true: the press was acknowledged
    std::function<bool()> clickUnsupported;  // true: the guarded click was posted
    // One look at the field; none while nothing is observed yet.
    std::function<std::optional<WebActionSubmissionResult>()> observedOutcome;
    std::function<platform::Task<void>()> pause;
    std::function<bool()> cancelled;
    std::function<void(WebActionPressSupport, int attempt)> observeSupportRead;
    // Present only when the keyboard policy chose Command-Return; true: posted.
    std::function<bool()> commandReturn;
  };

  // At most 20 passes; a pass that finds nothing ready ends with a pause.
  // A failed or malformed action-name read is retried once per run.
  static platform::Task<WebActionSubmissionResult> run(Environment environment);

  // Sends the captured composer's message. `resolvedEditor` is the field the
  // insertion resolved; it must be the captured editor. Cancellation through
  // `cancellation` is seen at the start of a pass, at the re-checks before
  // the dispatch, in the click's guards and while watching.
  static platform::Task<WebActionSubmissionResult> submit(const WebSendDesktop& desktop, CapturedWebAction capture,
                                                          AXElement resolvedEditor, std::string attemptID,
                                                          platform::CancellationToken cancellation = {});

  // The button's action names, read with a 30 ms time-out.
  static WebActionPressSupport pressSupport(platform::Accessibility& accessibility, const AXElement& button);
};

}  // namespace rz
