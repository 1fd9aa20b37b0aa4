/*
 * Puts text into another application's field by staging it on the pasteboard and posting
 * Command-V, then can log what the field shows afterwards. The paste runs in a fixed order on the
 * main thread: focus check, event check, staging, second focus check, key events. Both focus
 * checks build a fresh snapshot and pass it through the same route decision, which asks for
 * costlier reads only on demand. The later checks work from the result's dispatch time and
 * alternate between background reads and main-thread evaluation; their findings go to the log and
 * not back to the caller.
 */
#include "insertion/TextInserter.h"

#include <cmath>

#include "accessibility/SystemSearchOwnership.h"
#include "foundation/Diagnostics.h"
#include "insertion/AccessibilityObservers.h"
#include "insertion/SubmissionAXWork.h"
#include "platform/main_loop.h"
#include "platform/text.h"

namespace rz {

using platform::InputEvent;

const char* rawText(TextInsertionMethod method) {
  return method == TextInsertionMethod::paste ? "Command-V" : "failed";
}

std::string TextInsertionResult::diagnosticDescription() const {
  std::string text = rawText(method);
  if (verification) text += std::string(" verification=") + rawText(*verification);
  return text;
}

// Both the verdict taken right after the paste and each delayed one pass through this rule, so a
// late commit is judged by the same measure as an early one.
bool InsertionSettlementPolicy::isCommitted(AccessibilitySupport::InsertionVerification verification) {
  using V = AccessibilitySupport::InsertionVerification;
  return verification == V::verified || verification == V::hostTransformed;
}

namespace {

void record(const std::string& message, DiagnosticLevel level) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level);
}

// Reference-date seconds are large doubles; a difference that is a whole
// number of milliseconds may come out a hair below it.
constexpr double kClockSlack = 1e-3;

// The null transaction tells the caller there is nothing to give back. The time is that of the
// refusal, since no keys went out.
TextInsertionDispatch failure(const InsertionDesktop& desktop, const std::string& attemptID,
                              const std::string& reason) {
  return {TextInsertionResult{attemptID, TextInsertionMethod::failed, std::nullopt, reason,
                              desktop.scheduler.clock().referenceDateSeconds()},
          nullptr};
}

// The value-change watcher of one attempt: registered now, stopped (and its
// registration called off) after a fixed time, whatever the attempt gives.
void watchValueChanges(const InsertionDesktop& desktop, const std::string& attemptID, const AXElement& element) {
  auto observer = InsertionValueChangeObserver::make(desktop, attemptID, element);
  platform::CancellationSource start;
  observer->start(start.token());
  // The timer's closure holds its own copies of the observer and the cancellation source, so both
  // last until the watch ends even though this function returns at once.
  desktop.scheduler.schedule(
      InsertionObservationPolicy::valueWatchDuration, desktop.mainThread,
      [observer, start] {
        // Registration runs in the background and may still be under way when the time is up.
        // Cancelling deals with that case, stopping with an observer already registered.
        start.cancel();
        observer->stop();
      },
      platform::TimerClock::continuous);
}

// Wraps the two questions that need further Accessibility reads as callbacks, so a snapshot that
// settles the route by itself costs no more reads.
std::optional<std::string> routeFor(const InsertionDesktop& desktop, const AXElement& element,
                                    const AccessibilitySupport::FocusSnapshot& snapshot,
                                    bool allowsLinkedAutocompleteFocus,
                                    const std::optional<TrackpadWindowIdentity>& capturedSystemSearchWindow) {
  return TextInserter::acceptedFocusRoute(
      snapshot, allowsLinkedAutocompleteFocus, capturedSystemSearchWindow.has_value(),
      [&] {
        // The captured window is dereferenced without a test here. That holds because
        // acceptedFocusRoute asks this question only after it has seen that a window was captured;
        // keep that order there.
        return SystemSearchOwnership::ownsKeyboard(
            desktop.ax, element, std::nullopt,
            SystemSearchOwnership::ExpectedWindow{capturedSystemSearchWindow->pid,
                                                  static_cast<uint32_t>(capturedSystemSearchWindow->number)});
      },
      [&] { return AccessibilitySupport::autocompleteKeyboardFocusEvidence(desktop.ax, element); });
}

}  // namespace

std::optional<std::string> TextInserter::acceptedFocusRoute(
    const AccessibilitySupport::FocusSnapshot& snapshot, bool allowsLinkedAutocompleteFocus,
    bool systemSearchWindowCaptured, const std::function<bool()>& systemSearchOwnsCapturedWindow,
    const std::function<AutocompleteKeyboardFocusEvidence()>& autocompleteEvidence) {
  const auto& s = snapshot;
  if (s.systemSearchTarget) {
    // The search panel is accepted only in the window the gesture saw, and
    // never through the autocomplete fallback.
    if (!systemSearchWindowCaptured || !systemSearchOwnsCapturedWindow()) return std::nullopt;
    if (s.targetPID && s.systemSearchOwnsKeyboard) return "system_focus";
  } else if (VerifiedFocusPolicy::accepts({s.systemRelationship})) {
    // The presence test comes first because two absent process IDs would compare equal. A system
    // search that owns the keyboard stands in for the target being frontmost.
    const bool inFront = (s.frontmostPID && s.frontmostPID == s.targetPID) || s.systemSearchOwnsKeyboard;
    // With target 410, frontmost 410 and focus 410 the route is system_focus. With focus in 522
    // this line does not return, and the autocomplete question below decides.
    if (s.targetPID && inFront && s.systemFocusedPID && s.systemFocusedPID == s.targetPID) return "system_focus";
  } else if (s.targetPID && s.frontmostPID && *s.frontmostPID == *s.targetPID && s.applicationFocusedExact &&
             s.collapsedWebApplicationKeyboardSink && (!s.systemFocusedPID || *s.systemFocusedPID == *s.targetPID)) {
    // Reached when the focus policy did not accept the system relationship, but the frontmost
    // application itself names this exact field as focused and the snapshot reports a collapsed
    // web keyboard sink. Here an absent system focus is tolerated, while one in a different
    // process is not.
    return "system_focus";
  }
  if (!allowsLinkedAutocompleteFocus) return std::nullopt;
  // Asked last, and only with the caller's permission, so a field already accepted by system focus
  // never pays for these reads.
  if (autocompleteEvidence().confirmsLinkedAutocompleteFocus()) return "linked_autocomplete";
  return std::nullopt;
}

TextInsertionDispatch TextInserter::insert(const InsertionDesktop& desktop, const std::string& text,
                                           const AXElement& element, const std::string& attemptID,
                                           bool allowsLinkedAutocompleteFocus,
                                           const std::optional<TrackpadWindowIdentity>& capturedSystemSearchWindow) {
  RZ_ASSERT_MAIN_THREAD();
  // Started before the first check that can fail, so a refused attempt is watched for the full
  // time too.
  watchValueChanges(desktop, attemptID, element);
  const std::string characters = std::to_string(platform::characterCount(text));
  record("[InsertObserve] id=" + attemptID + " phase=before characters=" + characters, DiagnosticLevel::notice);

  const auto first = AccessibilitySupport::focusSnapshot(desktop.ax, element);
  const auto firstRoute = routeFor(desktop, element, first, allowsLinkedAutocompleteFocus, capturedSystemSearchWindow);
  // The process ID is tested apart from the route because the linked autocomplete route can be
  // accepted without one, and the comparison after staging needs it.
  if (!firstRoute || !first.targetPID) {
    record("[PasteDispatch] id=" + attemptID +
               " eventsPosted=false reason=target_not_system_focused stage=before_clipboard " +
               first.diagnosticDescription(),
           DiagnosticLevel::warning);
    return failure(desktop, attemptID, "target_not_system_focused");
  }

  // Asked before staging, so a refusal here leaves the clipboard untouched.
  if (!desktop.events.canCreateEvents()) {
    record("[PasteDispatch] id=" + attemptID + " eventsPosted=false route=frontmost_hid reason=event_creation_failed",
           DiagnosticLevel::warning);
    return failure(desktop, attemptID, "event_creation_failed");
  }
  platform::EventFlags command;
  command.command = true;
  // Command travels as a flag on the V events themselves; no separate Command key press is posted,
  // so there is none to release.
  auto keyDown = InputEvent::key(InputEvent::kKeyCodeV, true, command, "v");
  auto keyUp = InputEvent::key(InputEvent::kKeyCodeV, false, command, "v");
  keyDown.sourceState = keyUp.sourceState = InputEvent::SourceState::hidSystem;

  // A desktop without a pasteboard and a failed staging both end as a null transaction, and so
  // give the same reason.
  auto transaction = desktop.pasteboard ? PasteboardTransaction::begin(text, desktop.pasteboard) : nullptr;
  if (!transaction) {
    record("[PasteboardStage] id=" + attemptID + " staged=false reason=snapshot_or_stage_failed",
           DiagnosticLevel::warning);
    return failure(desktop, attemptID, "clipboard_unavailable");
  }
  // Only counts are logged, not the text or the previous clipboard content.
  record("[PasteboardStage] id=" + attemptID + " staged=true characters=" + characters +
             " previousItems=" + std::to_string(transaction->originalItemCount()) +
             " previousBytes=" + std::to_string(transaction->originalTotalBytes()) +
             " synthesizedTypes=" + std::to_string(transaction->originalSynthesizedTypeCount()) +
             " changeCount=" + std::to_string(transaction->stagedChangeCount()),
         DiagnosticLevel::notice);

  // Focus can move while the clipboard is being saved and staged, so the first snapshot no longer
  // counts and a new one is read.
  const auto second = AccessibilitySupport::focusSnapshot(desktop.ax, element);
  const auto secondRoute =
      routeFor(desktop, element, second, allowsLinkedAutocompleteFocus, capturedSystemSearchWindow);
  // An accepted route is not enough: if the element belonged to process 410 before staging and 522
  // now, the paste is refused.
  if (!secondRoute || !second.targetPID || second.targetPID != first.targetPID) {
    // The failure result carries no transaction, so the clipboard has to be given back here. The
    // outcome of the restore is only logged; the caller gets the same reason either way.
    const auto restoration = transaction->restoreIfOwned();
    record("[PasteDispatch] id=" + attemptID +
               " eventsPosted=false reason=target_not_system_focused stage=after_clipboard restoration=" +
               rawText(restoration) + " " + second.diagnosticDescription(),
           DiagnosticLevel::warning);
    return failure(desktop, attemptID, "target_not_system_focused");
  }

  desktop.events.post(keyDown);
  desktop.events.post(keyUp);
  // Read after both events are posted. The delayed checkpoints count from this moment.
  const double dispatchedAt = desktop.scheduler.clock().referenceDateSeconds();
  record("[PasteDispatch] id=" + attemptID + " eventsPosted=true route=frontmost_hid focusBeforeStaging=" +
             *firstRoute + " focusBeforeDispatch=" + *secondRoute + " targetPID=" + std::to_string(*second.targetPID),
         DiagnosticLevel::notice);
  // Verification stays absent because posting the keys does not show that the text arrived.
  // Ownership of the open transaction moves to the caller.
  return {TextInsertionResult{attemptID, TextInsertionMethod::paste, std::nullopt, "frontmost_hid", dispatchedAt},
          std::move(transaction)};
}

namespace {

// The three delayed checks of one paste, one after another on the main
// thread; the reads in between run in the background.
class DelayedInsertionChecks : public std::enable_shared_from_this<DelayedInsertionChecks> {
 public:
  DelayedInsertionChecks(const InsertionDesktop& desktop, TextInsertionResult result,
                         std::optional<AccessibilitySupport::TextValueSnapshot> before, std::string insertedText,
                         AXElement element, AccessibilitySupport::InsertionVerification initial, std::string decision)
      : desktop_(desktop),
        result_(std::move(result)),
        before_(std::move(before)),
        insertedText_(std::move(insertedText)),
        element_(element),
        initialCommitted_(InsertionSettlementPolicy::isCommitted(initial)),
        decision_(std::move(decision)) {}

  // Runs or schedules the check at index_, and is called again after each one finishes. Past the
  // last checkpoint it schedules nothing, so the last reference to the object goes away.
  void next() {
    constexpr auto count = std::size(InsertionObservationPolicy::delayedCheckpoints);
    if (index_ >= count) return;
    const auto checkpoint = InsertionObservationPolicy::delayedCheckpoints[index_];
    // A true 100 ms may compute as 99.9999, which would floor to 99 and cause a needless 1 ms
    // wait. With the slack added it is 100.0009 and floors to 100.
    const auto elapsed = static_cast<int64_t>(std::floor((desktop_.scheduler.clock().referenceDateSeconds() - result_.dispatchedAt) * 1000 + kClockSlack));
    if (elapsed < checkpoint.count()) {
      // Waits only for what is left: if the first check finishes at 130 ms, the 250 ms one is
      // scheduled 120 ms later. If it finishes at 270 ms, the next check starts at once.
      desktop_.scheduler.schedule(
          std::chrono::milliseconds(checkpoint.count() - elapsed), desktop_.mainThread,
          [self = shared_from_this()] { self->check(); }, platform::TimerClock::continuous);
    } else {
      check();
    }
  }

 private:
  struct Reading {
    std::optional<std::string> value;
    std::string description;
  };

  void check() {
    // index_ is not range-checked here; next() has done so, and it changes only in the completion.
    const auto checkpoint = InsertionObservationPolicy::delayedCheckpoints[index_];
    // Captures copies of the Accessibility facilities and the element rather than the object, so
    // the background read touches no member.
    std::function<Reading()> work = [ax = desktop_.ax, element = element_] {
      return Reading{AccessibilitySupport::copyAttribute<std::string>(ax.accessibility, "AXValue", element),
                     AccessibilitySupport::insertionDiagnosticSnapshot(ax, element).diagnosticDescription()};
    };
    // Runs on the main thread, which is why the index and the commit flag need no lock. Holding
    // self keeps the object alive through the read.
    std::function<void(Reading)> completion = [self = shared_from_this(), checkpoint](Reading reading) {
      const auto verification = AccessibilitySupport::verifyInsertion(self->before_, self->insertedText_, reading.value);
      bool lateCommit = false;
      // True at most once per paste. With an uncommitted start and later verdicts of mismatch,
      // verified, verified, the log shows false, true, false; after a committed start it stays
      // false.
      if (!self->initialCommitted_ && !self->seenCommitted_ && InsertionSettlementPolicy::isCommitted(verification)) {
        lateCommit = true;
        self->seenCommitted_ = true;
      }
      record("[InsertDelayed] id=" + self->result_.attemptID + " checkpointMilliseconds=" +
                 std::to_string(checkpoint.count()) + " verification=" + rawText(verification) +
                 " lateCommit=" + (lateCommit ? "true" : "false") + " submissionDecision=" + self->decision_ +
                 " route=" + self->result_.dispatchRoute.value_or("none") + " " + reading.description,
             DiagnosticLevel::notice);
      // Must come before next(), which would otherwise repeat the same checkpoint.
      ++self->index_;
      self->next();
    };
    SubmissionAXWork::run<Reading>("insertion_observation", desktop_.scheduler.clock(), desktop_.mainThread, work,
                                   completion);
  }

  // Kept as a copy because the checks run after the call that supplied the desktop has returned.
  InsertionDesktop desktop_;
  TextInsertionResult result_;
  std::optional<AccessibilitySupport::TextValueSnapshot> before_;
  std::string insertedText_;
  AXElement element_;
  bool initialCommitted_;
  std::string decision_;
  std::size_t index_ = 0;
  bool seenCommitted_ = false;
};

}  // namespace

void TextInserter::scheduleDelayedDiagnostics(const InsertionDesktop& desktop, const TextInsertionResult& result,
                                              const std::optional<AccessibilitySupport::TextValueSnapshot>& before,
                                              const std::string& insertedText, const AXElement& element,
                                              AccessibilitySupport::InsertionVerification initialVerification,
                                              const std::string& submissionDecision) {
  RZ_ASSERT_MAIN_THREAD();
  // Must be owned by a shared pointer, since next() and check() call shared_from_this(). Nothing
  // else keeps the object; the pending closures do.
  auto checks = std::make_shared<DelayedInsertionChecks>(desktop, result, before, insertedText, element,
                                                         initialVerification, submissionDecision);
  // Posted rather than called, so even an overdue first check starts only after the caller's
  // current work on the main thread.
  desktop.mainThread.post([checks] { checks->next(); });
}

}  // namespace rz
