#pragma once
// After a paste: deciding when the field is ready for the send key, posting
// Return or Command-Return to the application that owns the field, and
// telling afterwards whether the message left the field.
//
// - SubmissionConditionPolicy: the pure rule that turns one look at the field
//   into a decision.
// - SubmissionTargetResolver: looks at the field that now holds keyboard
//   focus (in the background) and compares it with the pasted-into one,
//   probe after probe, woken early by the application's notifications
//   (AccessibilityObservers.h), until a decision or 1500 ms.
// - KeyboardSubmitter: the send key, posted only while the target process
//   owns keyboard focus, checked again right before posting; a check of the
//   field 75 ms later goes to the log and the send trace.
// - TerminalSubmissionPolicy: the terminals whose command text stays as it
//   was dictated and which are sent to without waiting for the paste.
//
// Thread safety: main thread only, except `SubmissionTargetResolver::resolve`
// (any thread; it may block on the other application) and the pure policies
// (any thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "insertion/InsertionDesktop.h"

namespace rz {

enum class SubmissionWaitPhase { pasteReady, returnOutcome, retryOutcome };
// "paste_ready", "return_outcome", "retry_outcome".
const char* rawText(SubmissionWaitPhase phase);

enum class SubmissionWaitDecision {
  continueWaiting,
  readyToSubmit,
  messageChangedOrCleared,
  messageStillPresent,
  unsafeOwnership,
  timedOut,
};
const char* rawText(SubmissionWaitDecision decision);

// What the field's text shows.
enum class SubmissionContentEvidence {
  verifiedInsertion,
  hostTransformed,
  exactTranscript,
  caretAdvanced,
  unchanged,
  unavailable,
  mismatch,
};
const char* rawText(SubmissionContentEvidence evidence);

// The policy's view of one probe.
struct SubmissionObservation {
  SubmissionContentEvidence evidence = SubmissionContentEvidence::unavailable;
  bool hasCurrentElement = false;
  bool frontmostMatchesOriginalProcess = false;
  bool sameProcessOwnsSystemFocus = false;
  bool sameWindow = false;
  bool originalTargetDestroyed = false;
  bool restoredUnreadableComposerBaseline = false;
};

struct SubmissionConditionPolicy {
  static constexpr int64_t kStableMilliseconds = 50;
  static constexpr int64_t kMessageStillPresentMilliseconds = 500;
  static constexpr int64_t kReplacedFieldStableMilliseconds = 750;

  // Never answers timedOut; the wait does.
  static SubmissionWaitDecision decision(SubmissionWaitPhase phase, const SubmissionObservation& observation,
                                         int64_t elapsedMilliseconds, int64_t evidenceStableMilliseconds);
  // verifiedInsertion, hostTransformed and exactTranscript.
  static bool confirmsMessageRemains(SubmissionContentEvidence evidence);
};

struct SubmissionTargetResolver {
  static constexpr int64_t kWaitLimitMilliseconds = 1500;
  static constexpr int64_t kProbeSpacingMilliseconds = 25;

  struct Resolution {
    std::optional<AXElement> element;  // the field that now has keyboard focus
    SubmissionContentEvidence evidence = SubmissionContentEvidence::unavailable;
    bool frontmostMatchesOriginalProcess = false;
    bool sameProcessOwnsSystemFocus = false;
    bool sameWindow = false;
    bool replacedOriginalElement = false;
    bool originalTargetDestroyed = false;
    bool restoredUnreadableComposerBaseline = false;
    std::string snapshotDescription = "currentTarget=unavailable";
    std::string diagnosticDescription() const;
    SubmissionObservation observation() const;
  };

  struct ProbeInput {
    AXElement element;  // the pasted-into element
    std::optional<int32_t> pid;
    std::optional<uint64_t> window;
    std::optional<AccessibilitySupport::TextValueSnapshot> before;
    std::optional<platform::ax::TextRange> selection;  // before the paste
    std::string text;                                  // as inserted
  };

  struct WaitReport {
    SubmissionWaitPhase phase = SubmissionWaitPhase::pasteReady;
    SubmissionWaitDecision decision = SubmissionWaitDecision::timedOut;
    Resolution resolution;
    int64_t probes = 0;
    int64_t elapsedMilliseconds = 0;
    int64_t accessibilitySignals = 0;
    std::string diagnosticDescription() const;
  };

  // Waits, probe after probe, for a decision; `done` runs on the main thread
  // with the report after at most about 1.5 s. `startedAt`: seconds since
  // 2001-01-01 (the paste's dispatch for "paste_ready", the moment before
  // the send key for the later phases).
  static void waitForCondition(const InsertionDesktop& desktop, SubmissionWaitPhase phase, ProbeInput input,
                               double startedAt, const std::string& attemptID,
                               std::function<void(WaitReport)> done);

  // One probe: synchronous Accessibility reads.
  static Resolution resolve(const AXFacilities& desktop, const ProbeInput& input);
};

struct KeyboardSubmitter {
  enum class Shortcut { returnKey, commandReturn };

  struct DispatchResult {
    bool dispatched = false;
    // "frontmost_hid" when posted, else "target_not_system_focused" or
    // "event_creation_failed".
    std::string route;
    std::string attemptID;
    bool operator==(const DispatchResult&) const = default;
  };

  static constexpr int64_t kVerifyAfterMilliseconds = 75;

  // `phase` only goes to the log ("initial", "retry_1", "terminal_explicit_send").
  static DispatchResult submit(const InsertionDesktop& desktop, Shortcut shortcut, const AXElement& element,
                               const std::string& attemptID, const std::string& phase);
  // Whether the snapshot's process owns keyboard focus as the send key needs.
  static bool ownsKeyboardFocus(const AccessibilitySupport::FocusSnapshot& snapshot, int32_t pid);
};
// "return", "command_return".
const char* rawText(KeyboardSubmitter::Shortcut shortcut);

struct TerminalSubmissionPolicy {
  static const std::set<std::string>& supportedBundleIdentifiers();
  // Also Alacritty, which keeps its text but goes through the paste's wait.
  static bool preservesCommandText(const std::optional<std::string>& bundleIdentifier);
};

}  // namespace rz
