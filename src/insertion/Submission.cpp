/*
 * Watches a message that has been put into another application's field until it may be sent,
 * presses Return, and watches again until the field shows what became of it. `waitForCondition`
 * runs one loop per phase: a probe resolves the field that has focus now, the result is reduced to
 * an observation, and the policy either ends the wait or lets it go round again on an
 * accessibility signal or a timeout. The policy keeps no state; how long the evidence has held is
 * tracked by the wait. `submit` does not depend on a wait having run: it checks focus itself,
 * posts the key and later logs what the field holds. Both entry points assert the main thread.
 */
#include "insertion/Submission.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "accessibility/FocusCommitment.h"
#include "accessibility/SystemSearchOwnership.h"
#include "foundation/Diagnostics.h"
#include "insertion/AccessibilityObservers.h"
#include "insertion/SubmissionAXWork.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "reporting/SendDiagnosticPolicy.h"
#include "reporting/SendTraces.h"

namespace rz {

namespace ax = platform::ax;
using platform::InputEvent;

// The switch has no default, so a compiler that warns about switches can point at a newly added
// phase. The return after it is reached only by a value outside the enumerators.
const char* rawText(SubmissionWaitPhase phase) {
  switch (phase) {
    case SubmissionWaitPhase::pasteReady: return "paste_ready";
    case SubmissionWaitPhase::returnOutcome: return "return_outcome";
    case SubmissionWaitPhase::retryOutcome: return "retry_outcome";
  }
  return "paste_ready";
}

const char* rawText(SubmissionWaitDecision decision) {
  switch (decision) {
    case SubmissionWaitDecision::continueWaiting: return "continue_waiting";
    case SubmissionWaitDecision::readyToSubmit: return "ready_to_submit";
    case SubmissionWaitDecision::messageChangedOrCleared: return "message_changed_or_cleared";
    case SubmissionWaitDecision::messageStillPresent: return "message_still_present";
    case SubmissionWaitDecision::unsafeOwnership: return "unsafe_ownership";
    case SubmissionWaitDecision::timedOut: return "timed_out";
  }
  return "timed_out";
}

const char* rawText(SubmissionContentEvidence evidence) {
  switch (evidence) {
    case SubmissionContentEvidence::verifiedInsertion: return "verified_insertion";
    case SubmissionContentEvidence::hostTransformed: return "host_transformed";
    case SubmissionContentEvidence::exactTranscript: return "exact_transcript";
    case SubmissionContentEvidence::caretAdvanced: return "caret_advanced";
    case SubmissionContentEvidence::unchanged: return "unchanged";
    case SubmissionContentEvidence::unavailable: return "unavailable";
    case SubmissionContentEvidence::mismatch: return "mismatch";
  }
  // A value outside the enumerators reads as no evidence, so a log line cannot claim that text was
  // seen.
  return "unavailable";
}

const char* rawText(KeyboardSubmitter::Shortcut shortcut) {
  return shortcut == KeyboardSubmitter::Shortcut::commandReturn ? "command_return" : "return";
}

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

void record(const std::string& message, DiagnosticLevel level, const DiagnosticMetadata& metadata = {}) {
  Diagnostics::shared().recordWithRemoteReceipt(message, level, metadata);
}

// Reference-date seconds are large doubles; a difference that is a whole
// number of milliseconds may come out a hair below it.
constexpr double kClockSlack = 1e-3;

int64_t millisecondsSince(const platform::Clock& clock, double startedAt) {
  return std::max<int64_t>(
      0, static_cast<int64_t>(std::floor((clock.referenceDateSeconds() - startedAt) * 1000 + kClockSlack)));
}

// Accessibility text ranges count UTF-16 units, not bytes or characters. An emoji outside the
// basic plane takes four UTF-8 bytes but adds 2 here, so caret arithmetic must use this length.
int64_t utf16Length(const std::string& text) { return static_cast<int64_t>(platform::utf16(text).size()); }

std::optional<int32_t> frontmostPID(platform::Workspace& workspace) {
  auto front = workspace.frontmostApplication();
  return front ? std::optional<int32_t>(front->processIdentifier()) : std::nullopt;
}

// True for a bare caret, a range of length 0, exactly at `location`. A missing selection fails,
// and so does a real one: (5, 2) is not a caret at 5.
bool collapsedCaretAt(const std::optional<ax::TextRange>& selection, int64_t location) {
  return selection && selection->second == 0 && selection->first == location;
}

}  // namespace

// ---------------------------------------------------------------------------
// The decision

bool SubmissionConditionPolicy::confirmsMessageRemains(SubmissionContentEvidence evidence) {
  // These three mean the text was read in the field. `caretAdvanced` is left out because it rests
  // on the caret alone, so it does not release the send key in the pasteReady phase.
  return evidence == SubmissionContentEvidence::verifiedInsertion ||
         evidence == SubmissionContentEvidence::hostTransformed ||
         evidence == SubmissionContentEvidence::exactTranscript;
}

SubmissionWaitDecision SubmissionConditionPolicy::decision(SubmissionWaitPhase phase,
                                                           const SubmissionObservation& o,
                                                           int64_t elapsedMilliseconds,
                                                           int64_t evidenceStableMilliseconds) {
  using D = SubmissionWaitDecision;
  // The duration is 0 on the probe where the evidence first appears, so a single reading does not
  // count as settled unless the threshold itself is 0.
  const bool stable = evidenceStableMilliseconds >= kStableMilliseconds;
  // Ownership comes before evidence: once another process is in front, what the field holds no
  // longer matters, and the wait ends without a stability period.
  if (!o.frontmostMatchesOriginalProcess) return D::unsafeOwnership;
  if (!o.hasCurrentElement) {
    // Before the send a missing field may still appear, so the wait goes on. The caller of this
    // policy ends it at its time limit; `timedOut` is not decided here.
    if (phase == SubmissionWaitPhase::pasteReady) return D::continueWaiting;
    // A chat that replaced its field after sending: the old one is gone and
    // nothing else took the keyboard from its window.
    const bool replaced = o.sameProcessOwnsSystemFocus && o.sameWindow && o.originalTargetDestroyed &&
                          evidenceStableMilliseconds >= kReplacedFieldStableMilliseconds;
    return replaced ? D::messageChangedOrCleared : D::continueWaiting;
  }
  // An editable field was found, but in another window or without keyboard ownership. A key sent
  // now could land there, so this ends the wait in all phases.
  if (!o.sameProcessOwnsSystemFocus || !o.sameWindow) return D::unsafeOwnership;
  if (phase == SubmissionWaitPhase::pasteReady) {
    // A verified insertion is enough at once. `hostTransformed` and `exactTranscript` must first
    // hold for `kStableMilliseconds`, since the host may still be changing its text.
    if (o.evidence == SubmissionContentEvidence::verifiedInsertion) return D::readyToSubmit;
    return confirmsMessageRemains(o.evidence) && stable ? D::readyToSubmit : D::continueWaiting;
  }
  if (confirmsMessageRemains(o.evidence)) {
    // Two clocks must both run out: the evidence has to be settled, and enough time has to have
    // passed since the wait's start for a slow host to clear its field. Settled evidence alone
    // would report a message as stuck too early.
    return stable && elapsedMilliseconds >= kMessageStillPresentMilliseconds ? D::messageStillPresent
                                                                             : D::continueWaiting;
  }
  if (o.evidence == SubmissionContentEvidence::unavailable) {
    // Nothing can be read from the field, which by itself says nothing about the message. Only a
    // selection that is back where it was recorded counts as a sign that the composer was reset.
    return o.restoredUnreadableComposerBaseline && stable ? D::messageChangedOrCleared : D::continueWaiting;
  }
  // For example, `unchanged` compares with the value from before the insertion, so after Return it
  // means the field is back to that value and the message has left it. Stability keeps a passing
  // state during the host's redraw from counting.
  return stable ? D::messageChangedOrCleared : D::continueWaiting;
}

// ---------------------------------------------------------------------------
// One probe

std::string SubmissionTargetResolver::Resolution::diagnosticDescription() const {
  // `snapshotDescription` is filled only when `resolve` finds a current element; without one the
  // text has no snapshot details after the flags.
  return std::string("evidence=") + rawText(evidence) +
         " frontmostMatchesOriginalProcess=" + boolText(frontmostMatchesOriginalProcess) +
         " sameProcessOwnsSystemFocus=" + boolText(sameProcessOwnsSystemFocus) + " sameWindow=" + boolText(sameWindow) +
         " replacedOriginalElement=" + boolText(replacedOriginalElement) +
         " originalTargetDestroyed=" + boolText(originalTargetDestroyed) +
         " restoredUnreadableComposerBaseline=" + boolText(restoredUnreadableComposerBaseline) + " " +
         snapshotDescription;
}

SubmissionObservation SubmissionTargetResolver::Resolution::observation() const {
  // Filled by position. Six of the seven values are bool, so a change in the order of the
  // observation's fields would still compile and silently swap their meanings.
  return {evidence,  element.has_value(), frontmostMatchesOriginalProcess, sameProcessOwnsSystemFocus,
          sameWindow, originalTargetDestroyed, restoredUnreadableComposerBaseline};
}

std::string SubmissionTargetResolver::WaitReport::diagnosticDescription() const {
  return std::string("phase=") + rawText(phase) + " decision=" + rawText(decision) +
         " probes=" + std::to_string(probes) + " elapsedMilliseconds=" + std::to_string(elapsedMilliseconds) +
         " accessibilitySignals=" + std::to_string(accessibilitySignals) + " " + resolution.diagnosticDescription();
}

// Reads nothing but the snapshot. The target must belong to `pid`, that process must be frontmost
// unless system search holds the keyboard, and the confirmed focus must name the same process. A
// missing pid fails these checks, as an empty optional does not equal a set one. Both the probe
// and the send key pass through here.
bool KeyboardSubmitter::ownsKeyboardFocus(const AccessibilitySupport::FocusSnapshot& s, int32_t pid) {
  if (!s.targetPID || *s.targetPID != pid) return false;
  if (!((s.frontmostPID && *s.frontmostPID == pid) || s.systemSearchOwnsKeyboard)) return false;
  if (s.confirmedFocusedPID() != std::optional<int32_t>(pid)) return false;
  if (!s.systemSearchTarget && !VerifiedFocusPolicy::accepts({s.systemRelationship})) {
    return s.targetPID.has_value() && s.frontmostPID.has_value();
  }
  return true;
}

SubmissionTargetResolver::Resolution SubmissionTargetResolver::resolve(const AXFacilities& desktop,
                                                                       const ProbeInput& input) {
  auto& accessibility = desktop.accessibility;
  Resolution resolution;
  if (input.pid) {
    // Spotlight can take the keyboard while another application stays frontmost, so comparing
    // process identifiers would wrongly refuse it; its ownership is asked for separately.
    resolution.frontmostMatchesOriginalProcess =
        SystemSearchOwnership::isSystemSpotlight(desktop.workspace, *input.pid)
            ? SystemSearchOwnership::ownsKeyboard(desktop, input.element, std::nullopt, std::nullopt)
            : frontmostPID(desktop.workspace) == input.pid;
  }
  // Only the invalid-element error counts as destroyed. Other failures, such as a host too busy to
  // answer, leave the flag false, because the policy takes a destroyed field as part of the proof
  // that a message was sent.
  resolution.originalTargetDestroyed =
      accessibility.copyAttributeValue(input.element, "AXRole").error == ax::kInvalidUIElement;

  const auto focused = accessibility.focusedElement();
  std::optional<AXElement> current;
  if (focused.error == ax::kSuccess && focused.element) {
    if (auto target = AccessibilitySupport::editableTarget(desktop, *focused.element, std::nullopt, false, false,
                                                           AccessibilitySupport::kAncestorDepth)) {
      current = target->element;
    }
  }
  // Second source: when the system-wide query fails or leads to nothing editable, the application
  // is asked for its own focused field. That needs a pid.
  if (!current && input.pid) {
    if (auto target = FocusCommitment::activeApplicationFocusedEditableTarget(desktop, *input.pid)) {
      current = target->element;
    }
  }

  // No editable field was found, so ownership is judged from whatever element has focus. The
  // evidence is not set on this path; the policy decides without it when there is no element.
  if (!current) {
    std::optional<int32_t> focusedPID;
    std::optional<uint64_t> focusedWindow;
    if (focused.error == ax::kSuccess && focused.element) {
      focusedPID = AccessibilitySupport::processIdentifier(accessibility, *focused.element);
      focusedWindow = AccessibilitySupport::owningWindowIdentity(accessibility, *focused.element);
    }
    resolution.sameProcessOwnsSystemFocus = focusedPID == input.pid;
    // With no window recorded there is nothing to compare, and the check passes. With one
    // recorded, an unknown window counts as a different one.
    resolution.sameWindow = !input.window || focusedWindow == input.window;
    return resolution;
  }

  resolution.element = current;
  const auto currentPID = AccessibilitySupport::processIdentifier(accessibility, *current);
  // The test of `currentPID` comes first because two empty optionals compare equal: without it, an
  // unknown process on both sides would pass as a match, and the dereference at the end would be
  // invalid.
  resolution.sameProcessOwnsSystemFocus =
      currentPID && currentPID == input.pid &&
      KeyboardSubmitter::ownsKeyboardFocus(AccessibilitySupport::focusSnapshot(desktop, *current), *currentPID);
  resolution.sameWindow =
      !input.window || AccessibilitySupport::owningWindowIdentity(accessibility, *current) == input.window;

  const auto snapshot = AccessibilitySupport::insertionDiagnosticSnapshot(desktop, *current);
  resolution.snapshotDescription = snapshot.diagnosticDescription();
  const auto value = AccessibilitySupport::copyAttribute<std::string>(accessibility, "AXValue", *current);

  using V = AccessibilitySupport::InsertionVerification;
  using E = SubmissionContentEvidence;
  switch (AccessibilitySupport::verifyInsertion(input.before, input.text, value)) {
    case V::verified: resolution.evidence = E::verifiedInsertion; break;
    case V::noChange: resolution.evidence = E::unchanged; break;
    case V::hostTransformed: resolution.evidence = E::hostTransformed; break;
    case V::unavailable:
      if (value) {
        // The comparison with the earlier value gave no answer, so the whole field must equal the
        // text and the caret must stand at its end. For a text of 5 UTF-16 units, a caret at 5
        // gives `exactTranscript` and one at 3 gives `mismatch`.
        resolution.evidence = *value == input.text && collapsedCaretAt(snapshot.selectedRange, utf16Length(*value))
                                  ? E::exactTranscript
                                  : E::mismatch;
      } else {
        // Text replaces the selection, so the caret should end at the selection's start plus the
        // text's length; the selected length plays no part. With selection (10, 4) and 5 units of
        // text, the expected caret is (15, 0).
        const bool caretAdvanced =
            input.selection && input.selection->second >= 0 &&
            collapsedCaretAt(snapshot.selectedRange, input.selection->first + utf16Length(input.text));
        resolution.evidence = caretAdvanced ? E::caretAdvanced : E::unavailable;
      }
      break;
  }
  // Applies only when the value could be read neither before nor now. If the recorded selection
  // was (0, 0), 12 units of text put the caret at 12, and a return to (0, 0) sets this flag.
  resolution.restoredUnreadableComposerBaseline = !input.before && !value && input.selection &&
                                                  snapshot.selectedRange &&
                                                  *snapshot.selectedRange == *input.selection;
  // For the diagnostic text only; the observation given to the policy does not carry it.
  resolution.replacedOriginalElement = *current != input.element;
  return resolution;
}

// ---------------------------------------------------------------------------
// The wait

namespace {

// One wait, from its first probe to its report. Nothing outside owns it: the pending probe or
// observer callback holds a shared reference, and one step starts the next, so the object lives
// until the last callback is released.
class SubmissionWait : public std::enable_shared_from_this<SubmissionWait> {
 public:
  SubmissionWait(const InsertionDesktop& desktop, SubmissionWaitPhase phase,
                 SubmissionTargetResolver::ProbeInput input, double startedAt, std::string attemptID,
                 std::function<void(SubmissionTargetResolver::WaitReport)> done)
      : desktop_(desktop),
        phase_(phase),
        input_(std::move(input)),
        startedAt_(startedAt),
        attemptID_(std::move(attemptID)),
        done_(std::move(done)) {}

  void begin() {
    observer_ = SubmissionApplicationChangeObserver::make(desktop_, attemptID_, input_.pid, rawText(phase_));
    // The observer starts and its generation is noted before the first probe. A change that
    // arrives while the probe runs then shows as a different generation instead of being lost.
    observer_->start(start_.token());
    lastGeneration_ = observer_->generation();
    probe();
  }

 private:
  void probe() {
    // The work captures copies of the facilities and the input and does not touch this object.
    // Only the completion holds `self`, and all state changes happen in `evaluate`.
    std::function<SubmissionTargetResolver::Resolution()> work = [ax = desktop_.ax, input = input_] {
      return SubmissionTargetResolver::resolve(ax, input);
    };
    std::function<void(SubmissionTargetResolver::Resolution)> completion =
        [self = shared_from_this()](SubmissionTargetResolver::Resolution resolution) {
          self->evaluate(std::move(resolution));
        };
    SubmissionAXWork::run<SubmissionTargetResolver::Resolution>("submission_resolution", desktop_.scheduler.clock(),
                                                                desktop_.mainThread, work, completion);
  }

  void evaluate(SubmissionTargetResolver::Resolution resolution) {
    using E = SubmissionContentEvidence;
    ++probes_;
    const int64_t elapsed = millisecondsSince(desktop_.scheduler.clock(), startedAt_);
    // Stability restarts when one of these three changes; the ownership flags do not take part. If
    // the key first appears at 40 ms and still holds at 130 ms, it has been stable for 90 ms.
    const auto key = std::make_tuple(resolution.evidence, resolution.element.has_value(),
                                     resolution.restoredUnreadableComposerBaseline);
    if (!stableKey_ || *stableKey_ != key) {
      stableKey_ = key;
      stableSince_ = elapsed;
    }
    // Logged at most once per wait and without effect on the decision. It asks for a readable
    // match in the original process and window, so `hostTransformed` text is not reported as
    // observed.
    if (phase_ == SubmissionWaitPhase::pasteReady && !textObserved_ && resolution.element &&
        resolution.frontmostMatchesOriginalProcess && resolution.sameProcessOwnsSystemFocus && resolution.sameWindow &&
        !resolution.originalTargetDestroyed &&
        (resolution.evidence == E::verifiedInsertion || resolution.evidence == E::exactTranscript)) {
      textObserved_ = true;
      record("[SendObservation] id=" + attemptID_, DiagnosticLevel::notice,
             {{"sendStage", "text_observed"}, {"sendPhase", "paste_ready"}, {"sendEvidence", rawText(resolution.evidence)}});
    }
    // Stored before the decision because `finish` moves it into the report. `resolution` is moved
    // from here on and must not be read again.
    last_ = std::move(resolution);
    auto decision = SubmissionConditionPolicy::decision(phase_, last_.observation(), elapsed, elapsed - stableSince_);
    // The decision goes before the time limit, so a probe that comes back late but with an answer
    // still reports that answer and not `timedOut`.
    if (decision != SubmissionWaitDecision::continueWaiting) return finish(decision, elapsed);
    if (elapsed >= SubmissionTargetResolver::kWaitLimitMilliseconds) {
      return finish(SubmissionWaitDecision::timedOut, elapsed);
    }
    // The last pause is cut to what remains: with 30 ms left and a spacing of 50, it would be 30.
    // The limit check above keeps the remainder above zero.
    const int64_t timeout = std::min(SubmissionTargetResolver::kProbeSpacingMilliseconds,
                                     SubmissionTargetResolver::kWaitLimitMilliseconds - elapsed);
    // Something changed while the probe was running, so its result may already be stale. Probing
    // again at once avoids sleeping through a change that has already been signalled.
    if (observer_->generation() != lastGeneration_) {
      lastGeneration_ = observer_->generation();
      return probe();
    }
    observer_->wait(lastGeneration_, timeout, [self = shared_from_this()](int64_t generation) {
      self->lastGeneration_ = generation;
      self->probe();
    });
  }

  // The observer is stopped before the callback runs, so a callback that begins the next phase
  // does not overlap with this one's observation. The callback is moved into a local first, which
  // releases what it captured when this method returns, even if something still holds the wait.
  void finish(SubmissionWaitDecision decision, int64_t elapsed) {
    start_.cancel();
    observer_->stop();
    SubmissionTargetResolver::WaitReport report{phase_, decision, std::move(last_), probes_, elapsed,
                                                observer_->notificationCount()};
    auto done = std::move(done_);
    done(std::move(report));
  }

  InsertionDesktop desktop_;
  SubmissionWaitPhase phase_;
  SubmissionTargetResolver::ProbeInput input_;
  double startedAt_;
  std::string attemptID_;
  std::function<void(SubmissionTargetResolver::WaitReport)> done_;
  std::shared_ptr<SubmissionApplicationChangeObserver> observer_;
  platform::CancellationSource start_;
  int64_t lastGeneration_ = 0;
  int64_t probes_ = 0;
  std::optional<std::tuple<SubmissionContentEvidence, bool, bool>> stableKey_;
  // Milliseconds since `startedAt_`, not a clock reading; compare it only with `elapsed`.
  int64_t stableSince_ = 0;
  bool textObserved_ = false;
  SubmissionTargetResolver::Resolution last_;
};

}  // namespace

void SubmissionTargetResolver::waitForCondition(const InsertionDesktop& desktop, SubmissionWaitPhase phase,
                                                ProbeInput input, double startedAt, const std::string& attemptID,
                                                std::function<void(WaitReport)> done) {
  RZ_ASSERT_MAIN_THREAD();
  // The wait must be made as a shared object because `begin` leads to `shared_from_this`.
  // `startedAt` is in the scheduler clock's reference-date seconds, and the time limit counts from
  // it, not from this call.
  std::make_shared<SubmissionWait>(desktop, phase, std::move(input), startedAt, attemptID, std::move(done))->begin();
}

// ---------------------------------------------------------------------------
// The send key

KeyboardSubmitter::DispatchResult KeyboardSubmitter::submit(const InsertionDesktop& desktop, Shortcut shortcut,
                                                            const AXElement& element, const std::string& attemptID,
                                                            const std::string& phase) {
  // Success means that the key events were posted, not that the message was sent; judging that
  // takes a wait in a later phase. On refusal no event goes out, and the result carries the same
  // reason as the log line.
  RZ_ASSERT_MAIN_THREAD();
  const std::string head =
      "[ReturnDispatch] id=" + attemptID + " shortcut=" + rawText(shortcut) + " phase=" + phase + " ";
  const auto snapshot = AccessibilitySupport::focusSnapshot(desktop.ax, element);
  if (!snapshot.targetPID || !ownsKeyboardFocus(snapshot, *snapshot.targetPID)) {
    record(head + "eventsPosted=false reason=target_not_system_focused " + snapshot.diagnosticDescription(),
           DiagnosticLevel::warning);
    return {false, "target_not_system_focused", attemptID};
  }
  const int32_t pid = *snapshot.targetPID;
  // Read before the key goes out, since the later check needs the value from before Return to
  // compare with. It stays empty when the field cannot be read.
  auto before = AccessibilitySupport::copyAttribute<std::string>(desktop.ax.accessibility, "AXValue", element);
  record(head + "route=frontmost_hid " + snapshot.diagnosticDescription(), DiagnosticLevel::notice);

  platform::EventFlags flags;
  flags.command = shortcut == Shortcut::commandReturn;
  auto keyDown = InputEvent::key(InputEvent::kKeyCodeReturn, true, flags);
  auto keyUp = InputEvent::key(InputEvent::kKeyCodeReturn, false, flags);
  // A private source keeps its own modifier state apart from the physical keyboard's, so a key the
  // user happens to hold does not turn Return into another shortcut.
  keyDown.sourceState = keyUp.sourceState = InputEvent::SourceState::privateState;
  const bool eventsCreated = desktop.events.canCreateEvents();
  // The last look before the key goes out: the keyboard may have moved on
  // since the gate. Losing it here is reported like events that could not be
  // made: in both cases the key was ready and never went out.
  const bool stillOwns = SystemSearchOwnership::isSystemSpotlight(desktop.ax.workspace, pid)
                             ? SystemSearchOwnership::ownsKeyboard(desktop.ax, element, std::nullopt, std::nullopt)
                             : frontmostPID(desktop.ax.workspace) == std::optional<int32_t>(pid);
  if (!eventsCreated || !stillOwns) {
    record(head + "eventsPosted=false reason=event_creation_failed", DiagnosticLevel::warning);
    return {false, "event_creation_failed", attemptID};
  }
  // Down before up, as a pair: without the release the target would see Return held.
  desktop.events.post(keyDown);
  desktop.events.post(keyUp);
  record(head + "eventsPosted=true route=frontmost_hid sourceState=private modifierFlagsRaw=" +
             (flags.command ? "1048576" : "0"),
         DiagnosticLevel::notice);

  auto* traces = desktop.sendTraces;
  std::optional<std::string> traceID = traces ? traces->beginSendObservation(attemptID) : std::nullopt;
  // This later check only feeds the logs and traces; its outcome does not reach the caller, and no
  // key is sent again. The closure copies `desktop`, but the trace object behind its pointer must
  // still exist when the timer fires.
  desktop.scheduler.schedule(
      std::chrono::milliseconds(kVerifyAfterMilliseconds), desktop.mainThread,
      [desktop, element, attemptID, phase, before, traceID] {
        // Reads the original element without resolving focus again. "hello" becoming empty gives a
        // changed value and a length delta of -5; if either reading is missing, the change is
        // false and the delta "unavailable", which does not prove that nothing happened.
        const auto after = AccessibilitySupport::copyAttribute<std::string>(desktop.ax.accessibility, "AXValue", element);
        const bool changed = before && after && *before != *after;
        if (desktop.sendTraces) {
          desktop.sendTraces->recordSendObservation(attemptID, traceID,
                                                    {{"sendStage", "mutation"},
                                                     {"sendPhase", phase},
                                                     {"sendMutation", SendDiagnosticPolicy::mutation(before, after)},
                                                     {"sendValueChanged", boolText(changed)}});
        }
        const std::string lengthDelta =
            before && after ? std::to_string(utf16Length(*after) - utf16Length(*before)) : "unavailable";
        record("[SubmitVerify] id=" + attemptID + " phase=" + phase +
                   " checkpointMilliseconds=75 route=frontmost_hid valueChanged=" + boolText(changed) +
                   " lengthDelta=" + lengthDelta +
                   " focusConfirmed=" + boolText(AccessibilitySupport::isActiveFocusTarget(desktop.ax, element)) +
                   " targetReadable=" + boolText(after.has_value()) + " " +
                   AccessibilitySupport::insertionDiagnosticSnapshot(desktop.ax, element).diagnosticDescription(),
               DiagnosticLevel::notice);
        // Closed last, after the mutation has been recorded under the same trace.
        if (desktop.sendTraces) desktop.sendTraces->endSendObservation(attemptID, traceID);
      },
      platform::TimerClock::continuous);
  return {true, "frontmost_hid", attemptID};
}

// ---------------------------------------------------------------------------
// Terminals

const std::set<std::string>& TerminalSubmissionPolicy::supportedBundleIdentifiers() {
  // Built once, on the first call, and shared by reference afterwards.
  static const std::set<std::string> identifiers{
      "co.zeit.hyper",         "com.apple.Terminal",    "com.github.wez.wezterm", "com.googlecode.iterm2",
      "com.mitchellh.ghostty", "dev.warp.Warp-Stable", "net.kovidgoyal.kitty"};
  return identifiers;
}

bool TerminalSubmissionPolicy::preservesCommandText(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return false;
  // Matches the whole identifier, case included. One identifier counts here without being in the
  // supported set, so this answer can be true for a terminal that `supportedBundleIdentifiers`
  // does not list.
  return supportedBundleIdentifiers().contains(*bundleIdentifier) || *bundleIdentifier == "org.alacritty";
}

}  // namespace rz
