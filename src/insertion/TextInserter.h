#pragma once
// The paste step of an insertion: stage the text on the general pasteboard
// (PasteboardTransaction.h) and post Command-V to the HID event stream, only
// while the target field holds system keyboard focus, checked once before
// the clipboard is touched and once more right before the keys go out. The
// caller gets the open transaction with a posted paste and gives it back
// once; a paste that was not posted never leaves a transaction open (the
// clipboard is then as it was, or as its immediate restore left it).
//
// Each attempt also starts a value-change watcher on the field for 1.75 s,
// and the caller may start three delayed checks of the field's value (100,
// 250 and 500 ms after the dispatch); both only write diagnostics.
//
// Thread safety: main thread only. The watcher's registration and the
// delayed checks' reads run as background work (SubmissionAXWork.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/TrackpadWindowIdentity.h"
#include "insertion/InsertionDesktop.h"
#include "insertion/PasteboardTransaction.h"

namespace rz {

enum class TextInsertionMethod { paste, failed };
// "Command-V", "failed".
const char* rawText(TextInsertionMethod method);

struct TextInsertionResult {
  std::string attemptID;
  TextInsertionMethod method = TextInsertionMethod::failed;
  std::optional<AccessibilitySupport::InsertionVerification> verification;  // the paste step leaves it absent
  // "frontmost_hid" when posted, else the reason: "target_not_system_focused",
  // "event_creation_failed" or "clipboard_unavailable".
  std::optional<std::string> dispatchRoute;
  double dispatchedAt = 0;  // seconds since 2001-01-01 UTC
  bool operator==(const TextInsertionResult&) const = default;
  // "Command-V", or "Command-V verification=verified" once verified.
  std::string diagnosticDescription() const;
};

// What the paste step answers: the result, and the transaction exactly when
// Command-V was posted (the caller owns it from then on).
struct TextInsertionDispatch {
  TextInsertionResult result;
  std::shared_ptr<PasteboardTransaction> pasteboardTransaction;
};

struct InsertionSettlementPolicy {
  // "verified" and "hostTransformed" count as committed.
  static bool isCommitted(AccessibilitySupport::InsertionVerification verification);
};

struct InsertionObservationPolicy {
  // After `dispatchedAt`, not after each other.
  static constexpr std::chrono::milliseconds delayedCheckpoints[] = {std::chrono::milliseconds(100),
                                                                     std::chrono::milliseconds(250),
                                                                     std::chrono::milliseconds(500)};
  static constexpr std::chrono::milliseconds valueWatchDuration{1750};
};

struct TextInserter {
  // `capturedSystemSearchWindow`: the system search window captured at
  // activation; a system search field is pasted into only with it.
  static TextInsertionDispatch insert(const InsertionDesktop& desktop, const std::string& text,
                                      const AXElement& element, const std::string& attemptID,
                                      bool allowsLinkedAutocompleteFocus,
                                      const std::optional<TrackpadWindowIdentity>& capturedSystemSearchWindow);

  // The route by which keyboard focus counts as being in the target:
  // "system_focus", "linked_autocomplete", or none. The two questions that
  // need further reads are asked only when the route depends on them.
  static std::optional<std::string> acceptedFocusRoute(
      const AccessibilitySupport::FocusSnapshot& snapshot, bool allowsLinkedAutocompleteFocus,
      bool systemSearchWindowCaptured, const std::function<bool()>& systemSearchOwnsCapturedWindow,
      const std::function<AutocompleteKeyboardFocusEvidence()>& autocompleteEvidence);

  // Starts the three delayed checks of the field ("[InsertDelayed]") and
  // returns at once. `submissionDecision` is only logged.
  static void scheduleDelayedDiagnostics(const InsertionDesktop& desktop, const TextInsertionResult& result,
                                         const std::optional<AccessibilitySupport::TextValueSnapshot>& before,
                                         const std::string& insertedText, const AXElement& element,
                                         AccessibilitySupport::InsertionVerification initialVerification,
                                         const std::string& submissionDecision);
};

}  // namespace rz
