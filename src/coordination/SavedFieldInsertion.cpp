/*
 * Pastes a transcript into a field saved earlier and, when asked, sends it, as a chain of
 * main-thread coroutines. insertIntoSavedField starts run, which restores focus, dispatches the
 * paste, retries once if the field lacked system focus, and hands over to complete. That waits for
 * evidence of the text, gives the clipboard back, lets decide choose the outcome, and sends
 * through submitWeb or submit; terminals branch off earlier to sendToTerminal. The pasteboard
 * transaction travels along until it is restored. The owner may vanish during a wait, so its weak
 * handle is locked again before its members are used.
 */
#include "coordination/SavedFieldInsertion.h"

#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/HistoryTextCapture.h"
#include "accessibility/SavedEditorRestoration.h"
#include "coordination/InsertionFlow.h"
#include "foundation/Diagnostics.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/PasteboardTransaction.h"
#include "insertion/Submission.h"
#include "insertion/TextInserter.h"
#include "insertion/TranscriptInsertionFormatter.h"
#include "insertion/WebActionSubmission.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"

namespace rz {

namespace {

using WaitReport = SubmissionTargetResolver::WaitReport;
using Report = SavedEditorFocusRestorationReport;

void log(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(line, level);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

KeyboardSubmitter::Shortcut keyboardShortcut(SubmissionShortcut shortcut) {
  return shortcut == SubmissionShortcut::commandReturn ? KeyboardSubmitter::Shortcut::commandReturn
                                                       : KeyboardSubmitter::Shortcut::returnKey;
}

// An absent range stays absent, so the callee can tell "no selection known" from a range at
// position 0.
std::optional<platform::ax::TextRange> textRange(const std::optional<std::pair<int64_t, int64_t>>& range) {
  if (!range) return std::nullopt;
  return platform::ax::TextRange{range->first, range->second};
}

std::optional<uint64_t> widened(const std::optional<uint32_t>& window) {
  if (!window) return std::nullopt;
  return *window;
}

// Whether the selection read before the paste is where typed text would go.
bool selectionKeyboardOwned(const AccessibilitySupport::FocusSnapshot& focus) {
  // For a system search target its own ownership flag is the whole answer; the process comparisons
  // below are not consulted, in either direction.
  if (focus.systemSearchTarget) return focus.systemSearchOwnsKeyboard;
  if (VerifiedFocusPolicy::accepts({focus.systemRelationship})) return true;
  // Without a verified focus relationship both ids must be known and equal; a missing one counts
  // as not owned.
  if (!focus.targetPID || !focus.frontmostPID || *focus.targetPID != *focus.frontmostPID) return false;
  if (!focus.applicationFocusedExact || !focus.collapsedWebApplicationKeyboardSink) return false;
  // An unknown system-focused process is tolerated, a different one is not. With target and front
  // both 410, no system-focused id gives true and 520 gives false.
  return !focus.systemFocusedPID || *focus.systemFocusedPID == *focus.targetPID;
}

// Evidence other than the two named kinds, a mere caret movement included, is reported as
// unavailable, so the delayed diagnostics do not claim more than was seen.
AccessibilitySupport::InsertionVerification verificationFor(SubmissionContentEvidence evidence) {
  switch (evidence) {
    case SubmissionContentEvidence::verifiedInsertion:
      return AccessibilitySupport::InsertionVerification::verified;
    case SubmissionContentEvidence::hostTransformed:
      return AccessibilitySupport::InsertionVerification::hostTransformed;
    default:
      return AccessibilitySupport::InsertionVerification::unavailable;
  }
}

platform::Task<WaitReport> waitFor(InsertionDesktop desktop, SubmissionWaitPhase phase,
                                   SubmissionTargetResolver::ProbeInput input, double startedAt,
                                   std::string attemptID) {
  // The result is held in shared storage because the callback that fills it is handed to the
  // resolver and copied with it. `begin` refers to the parameters, which live in this coroutine's
  // frame until the await has ended.
  auto report = std::make_shared<std::optional<WaitReport>>();
  std::function<void(std::function<void()>)> begin = [&, report](std::function<void()> resume) {
    SubmissionTargetResolver::waitForCondition(desktop, phase, input, startedAt, attemptID,
                                               [report, resume = std::move(resume)](WaitReport r) {
                                                 *report = std::move(r);
                                                 // The report has to be stored before this call:
                                                 // resuming may run the co_return at once, and that
                                                 // dereferences the stored value without a test.
                                                 resume();
                                               });
  };
  co_await platform::awaitCallback(begin);
  co_return std::move(**report);
}

}  // namespace

const char* rawText(CompletionProgressOutcome outcome) {
  switch (outcome) {
    case CompletionProgressOutcome::pasteConfirmed:
      return "paste_confirmed";
    case CompletionProgressOutcome::submissionDispatched:
      return "submission_dispatched";
    case CompletionProgressOutcome::submissionObserved:
      return "submission_observed";
  }
  // Reached only by a value outside the enumerators above; it then claims a paste and no send.
  return "paste_confirmed";
}

// Each result becomes three values: whether the recoverable transcript may be released, a notice
// for the user, and the progress outcome. Only a field seen cleared or dismissed releases the
// transcript; in the other cases it is kept, since the send is not proven.
WebSendConsequence webSendConsequence(WebActionSubmissionResult result) {
  using R = WebActionSubmissionResult;
  switch (result) {
    case R::observedCleared:
    case R::observedDismissed:
      return {true, std::nullopt, CompletionProgressOutcome::submissionDispatched};
    // The key went out, but nobody saw the field empty.
    case R::shortcutDispatched:
      return {false, std::nullopt, CompletionProgressOutcome::submissionDispatched};
    case R::dispatchedUnconfirmed:
      // The request did go out, so progress says dispatched while the transcript is kept. The
      // notice asks for a look at the website first because a second attempt could send the text
      // twice.
      return {false, "Submission was requested but could not be confirmed. Check the website before trying again.",
              CompletionProgressOutcome::submissionDispatched};
    case R::cancelled:
      // A cancelled send leaves the pasted text where it is and shows no notice; progress claims
      // the paste only.
      return {false, std::nullopt, CompletionProgressOutcome::pasteConfirmed};
    case R::unavailable:
    case R::ownershipChanged:
    case R::disabled:
    case R::unsupported:
    case R::supportReadFailed:
    case R::pressFailed:
      // These results share the closing return, which tells the user to press the website's own
      // button.
      break;
  }
  return {false, "Text pasted. Use the website\u2019s button to submit; your transcript is still recoverable.",
          CompletionProgressOutcome::pasteConfirmed};
}

// Ready with an element gives submit or finishTick, depending on sendRequested. A timeout with an
// element and safe ownership gives leaveForUser if the caret advanced, else failUnconfirmed. The
// rest is unsafe: a timeout in which the window changed, or readiness without an element. Since
// submit is answered only with both an element and a requested send, the caller may dereference
// both.
PasteCompletionAction SavedFieldInsertion::decide(bool readyToSubmit, bool timedOut, bool hasElement,
                                                  bool ownershipSafe, bool caretAdvanced, bool sendRequested) {
  if (readyToSubmit && hasElement) {
    return sendRequested ? PasteCompletionAction::submit : PasteCompletionAction::finishTick;
  }
  if (timedOut && hasElement && ownershipSafe) {
    return caretAdvanced ? PasteCompletionAction::leaveForUser : PasteCompletionAction::failUnconfirmed;
  }
  return PasteCompletionAction::failUnsafe;
}

// One prepared and (when the field had system focus) dispatched paste.
struct PreparedPaste {
  PreparedTranscriptPaste prepared;
  bool wantsTargetRefresh() const {
    // Allows a retry only when the dispatch failed for want of system focus and left no pasteboard
    // transaction. With no transaction there is no staged paste, so trying again cannot insert the
    // text twice.
    return prepared.dispatch && prepared.dispatch->result.method == TextInsertionMethod::failed &&
           prepared.dispatch->result.dispatchRoute == std::optional<std::string>("target_not_system_focused") &&
           !prepared.dispatch->pasteboardTransaction;
  }
};

// Keeps the steps as static coroutines taking their data by value, so none holds a `this` across a
// suspension. They reach the owner through Weak, which points at the owner's lifetime marker and
// not at the owner itself.
struct SavedFieldInsertionRun {
  using Weak = std::weak_ptr<SavedFieldInsertion*>;

  // The strong reference is dropped on return, so the raw pointer keeps nothing alive. It is good
  // only until the next co_await, after which lock has to be called again.
  static SavedFieldInsertion* lock(const Weak& weak) {
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
  }

  static void logRefresh(const std::string& phase, const std::string& id) {
    // The retry number is fixed at 1 because run refreshes the target at most once.
    Diagnostics::shared().recordWithRemoteReceipt(
        "[RecordingDestination] stage=target_refresh_retry phase=" + phase + " retry=1 id=" + id,
        DiagnosticLevel::notice, {{"sendRetry", "1"}, {"sendPhase", "paste_ready"}});
  }

  // Reads the field, fits the transcript to it and dispatches the paste, without suspending. A
  // retry calls it again from the top, so the baseline text, the selection and the formatting
  // belong to the attempt that was really dispatched.
  static PreparedTranscriptPaste prepare(SavedFieldInsertion& self, const SavedFieldPaste& paste, const Report& report,
                                         bool sendRequested) {
    const AXFacilities& ax = self.desktop_.ax;
    const AXElement& target = *paste.target;
    // Taken before the insertion: its selection and focus are kept in `prepared` and would
    // describe a changed field if read afterwards.
    const auto snapshot = AccessibilitySupport::insertionDiagnosticSnapshot(ax, target);
    log(std::string("[RecordingDestination] stage=final action=insert caretPolicy=restored_saved_field focusRoute=") +
        rawText(report.route) + " " + snapshot.diagnosticDescription());
    if (sendRequested) {
      Diagnostics::shared().record("[SendObservation] id=" + paste.attemptID, DiagnosticLevel::notice,
                                   AccessibilitySupport::sendDiagnosticContext(ax, target));
    }
    PreparedTranscriptPaste prepared;
    // This text is the baseline that the later probes and delayed diagnostics receive for
    // comparison, so it must be read before anything is inserted.
    prepared.before = AccessibilitySupport::textValueSnapshot(ax.accessibility, target);
    // The field's text as it was, and what is dictated into it, for the
    // event history (neither reaches the diagnostic log itself).
    HistoryTextCapture::recordHistoryText(ax, target, prepared.before, "insertion");
    Diagnostics::shared().recordHistoryText(paste.text, HistoryTextKind::insertion, "insertion");
    const auto context = AccessibilitySupport::insertionBoundaryContext(ax.accessibility, target, prepared.before);
    // The flag tells the formatter that the target is an application whose command text is to be
    // preserved.
    const bool verbatim =
        TerminalSubmissionPolicy::preservesCommandText(AccessibilitySupport::bundleIdentifier(ax, target));
    const auto plan = TranscriptInsertionFormatter::prepare(
        paste.text, context, verbatim, self.host_.transcriptDestination());
    if (snapshot.selectedRange) {
      prepared.beforeSelection = *snapshot.selectedRange;
    }
    // Remembered for a possible retry, where it decides whether the selection just read may
    // replace the one saved with the paste.
    prepared.selectionKeyboardOwned = selectionKeyboardOwned(snapshot.focus);
    if (!plan) {
      // A transcript the formatter refuses is never staged; it stays
      // recoverable through the dispatch failure.
      prepared.dispatch = TextInsertionDispatch{};
      // The dispatch made here has no pasteboard transaction, so run takes its insertion-failure
      // path. Its route is not the one wantsTargetRefresh looks for, so a refused transcript is
      // not tried again.
      prepared.dispatch->result.attemptID = paste.attemptID;
      prepared.dispatch->result.dispatchRoute = "transcript_refused";
      if (const auto refusal = TranscriptInsertionFormatter::refusal(paste.text)) {
        log(transcriptRefusedRecord(paste.attemptID, *refusal), DiagnosticLevel::warning);
      }
      return prepared;
    }
    prepared.insertionPlan = *plan;
    log("[InsertBoundary] id=" + paste.attemptID + " source=" + rawText(plan->contextSource) +
        " insertionSource=" + rawText(paste.source) + " action=" + rawText(plan->action) +
        " urlAction=" + rawText(plan->urlAction) + " terminalPunctuationAction=" +
        rawText(plan->terminalPunctuationAction) + " words=" + std::to_string(plan->wordCount));
    // The formatted text is pasted, not paste.text; the same plan text is later looked for in the
    // field. The restoration's route also matters here, as linked autocomplete fields are flagged
    // to the inserter.
    prepared.dispatch = TextInserter::insert(self.desktop_, plan->text, target, paste.attemptID,
                                             report.route == SavedEditorFocusRoute::linkedAutocomplete,
                                             paste.windowServerIdentity);
    return prepared;
  }

  static platform::Task<void> run(Weak weak, SavedFieldPaste paste, TaskHandle task,
                                  std::function<void()> finished) {
    // Refers into the coroutine's own copy of `paste`, so it stays valid across the waits below.
    const std::string& id = paste.attemptID;
    auto* self = lock(weak);
    // When the owner is gone, run ends without calling `finished`. Its other exits call it,
    // directly or through the clean-up in complete.
    if (!self) co_return;
    if (task.isCancelled() || !paste.target) {
      if (finished) finished();
      co_return;
    }
    // Copied out of the owner so that the later steps, the clipboard's return among them, can go
    // on after the owner is destroyed.
    const FocusFacilities focus = self->focus_;
    const InsertionDesktop desktop = self->desktop_;
    // Snapshot from before the restore. The presentation and the captured web action are taken
    // from it later, while the shortcut is read again once the field is back.
    const PendingSubmission early = self->flow_.pendingSubmission();

    Report report = co_await SavedEditorRestoration::restoreSavedEditorForInsertion(
        focus, *paste.target, paste.capturedProcessIdentifier, widened(paste.windowIdentity),
        textRange(paste.activationSelection), paste.windowServerIdentity, true, task.token());
    // The restore suspends, so the pointer from before it may dangle; it is replaced here before
    // any member is used.
    if (!(self = lock(weak))) co_return;
    log("[RecordingDestination] stage=final_restore id=" + id + " " + report.diagnosticDescription(),
        report.confirmed() ? DiagnosticLevel::notice : DiagnosticLevel::warning);
    SavedFieldInsertionHost& host = self->host_;
    // Nothing has been pasted yet, so the run can stop and leave the transcript to recovery. A
    // cancelled restore and an unconfirmed one take the same path and are recorded under the same
    // reason.
    if (task.isCancelled() || !report.confirmed()) {
      log("[TranscriptRecovery] preserved characters=" + std::to_string(platform::characterCount(paste.text)) +
          " reason=saved_destination_restore_failed");
      host.playErrorSound(std::string("insertion_target_unavailable"), id);
      host.failDictation(std::string("insertion_target"));
      host.recordLastDictationOutcome(paste.source, id, std::string("destination_restore_failed"));
      host.finishRecoveryOnlyRecording(std::string("destination_restore_failed"), id);
      if (finished) finished();
      co_return;
    }
    // Read after the restore and not from `early`, so a send requested or withdrawn while the
    // field was being restored is respected.
    const std::optional<SubmissionShortcut> shortcut = self->flow_.pendingSubmission().shortcut;
    if (task.isCancelled()) {
      logRefresh("cancelled", id);
      if (finished) finished();
      co_return;
    }

    PreparedTranscriptPaste prepared = prepare(*self, paste, report, shortcut.has_value());
    if (PreparedPaste{prepared}.wantsTargetRefresh() && !task.isCancelled()) {
      logRefresh("requested", id);
      // Asked both before the second restore and after it: that restore suspends, and the window
      // may have changed hands in the meantime.
      const auto ownsWindow = [&] {
        return SavedEditorRestoration::savedEditorPasteRetryOwnsWindow(
            desktop.ax, *paste.target, paste.capturedProcessIdentifier, widened(paste.windowIdentity));
      };
      if (task.isCancelled() || !ownsWindow()) {
        logRefresh(task.isCancelled() ? "cancelled" : "unavailable", id);
      } else {
        // Prefers the selection read just before the failed paste, but only if the keyboard was
        // owned then. With {12, 0} read and {5, 0} saved, an owned keyboard restores 12; otherwise
        // 5 is used.
        const auto selection = prepared.selectionKeyboardOwned && prepared.beforeSelection
                                   ? textRange(prepared.beforeSelection)
                                   : textRange(paste.activationSelection);
        Report again = co_await SavedEditorRestoration::restoreSavedEditorForInsertion(
            focus, *paste.target, paste.capturedProcessIdentifier, widened(paste.windowIdentity), selection,
            paste.windowServerIdentity, false, task.token());
        if (!(self = lock(weak))) co_return;
        // If the refresh fails, `prepared` still holds the first attempt, which has no
        // transaction, so the failure branch further down reports it.
        if (task.isCancelled() || !again.confirmed() || !ownsWindow()) {
          logRefresh(task.isCancelled() ? "cancelled" : "unavailable", id);
        } else {
          logRefresh("restored", id);
          // Replaces the first attempt entirely. Its result is not tested for another refresh,
          // which limits the run to one retry.
          prepared = prepare(*self, paste, again, shortcut.has_value());
          logRefresh("completed", id);
        }
      }
    }

    // A missing dispatch becomes a default result, so the log line and the test below need no
    // separate case for it.
    const TextInsertionResult result = prepared.dispatch ? prepared.dispatch->result : TextInsertionResult{};
    log("[Insert] id=" + id + " source=" + rawText(paste.source) + " method=" + result.diagnosticDescription() +
        " characters=" + std::to_string(platform::characterCount(prepared.insertionPlan.text)));
    auto transaction = prepared.dispatch ? prepared.dispatch->pasteboardTransaction : nullptr;
    // Past this test both the dispatch and its transaction exist. complete and sendToTerminal
    // dereference them without checking, so the condition must not be loosened.
    if (result.method != TextInsertionMethod::paste || !transaction) {
      log("[Submit] id=" + id + " skipped because insertion failed", DiagnosticLevel::warning);
      host.playErrorSound(std::string("insertion_dispatch_failed"), id);
      host.failDictation(std::string("insertion_dispatch"));
      host.recordLastDictationOutcome(paste.source, id, std::string("dispatch_failed"));
      host.finishRecoveryOnlyRecording(std::string("insertion_dispatch_failed"), id);
      if (finished) finished();
      co_return;
    }
    host.hideBubbleWhileSettling();
    log("[BubblePresentation] reason=paste_dispatched id=" + id + " " + host.bubblePresentationDescription());
    // From here complete owns `finished` and the closing of the workflow; run must do nothing more
    // with either.
    co_await complete(weak, focus, desktop, paste, std::move(prepared), shortcut, early, task,
                      std::move(finished));
  }

  // Settles a dispatched paste; its clean-up runs on every path.
  static platform::Task<void> complete(Weak weak, FocusFacilities focus, InsertionDesktop desktop,
                                       SavedFieldPaste paste, PreparedTranscriptPaste prepared,
                                       std::optional<SubmissionShortcut> shortcut, PendingSubmission early,
                                       TaskHandle task, std::function<void()> finished) {
    // Uses the presentation captured before the restore, together with the web action captured at
    // the same time, so the two describe the same field.
    const DestinationSendPresentation presentation = early.presentation;
    const std::string& id = paste.attemptID;
    const AXElement target = *paste.target;
    auto transaction = prepared.dispatch->pasteboardTransaction;
    const TextInsertionResult insertion = prepared.dispatch->result;
    const std::string& inserted = prepared.insertionPlan.text;
    // Set when the text was accepted as inserted, or when a terminal was sent its Return. The
    // clean-up reads it by reference to decide whether to announce a completed dictation.
    bool completed = false;
    // The application's pasteboard lease holds the transaction while the
    // paste settles: nothing of this task runs after a termination, which
    // gives back whatever the lease holds.
    std::shared_ptr<OpaqueIBeamPasteboardLease> lease;
    if (auto* self = lock(weak)) lease = self->flow_.pasteboardLease();
    // A lease that already holds a transaction is left alone, so an earlier paste is not
    // displaced; this one is then given back only by the code below.
    if (lease && !lease->transaction()) lease->hold(transaction);

    const auto cleanUp = [&] {
      // Serves the exits before the regular restore, such as a cancellation. On the normal path
      // the transaction is finished by now and is not restored a second time.
      if (!transaction->isFinished()) {
        log("[PasteboardRestore] id=" + id + " outcome=" + rawText(transaction->restoreIfOwned()) + " source=defer");
      }
      if (lease) (void)lease->restoreIfOwned(transaction.get());  // finished: only lets go of it
      // The clipboard above is handled first because it needs no owner. The host is told only if
      // the owner still exists, while `finished` is called in both cases, so the caller always
      // hears of the end.
      if (auto* self = lock(weak)) {
        SavedFieldInsertionHost& host = self->host_;
        self->flow_.clearPendingSubmission();
        host.setBubbleIdle();
        host.clearInteractionState();
        log("[BubblePresentation] reason=editor_transaction_complete id=" + id + " " +
            host.bubblePresentationDescription());
        host.endWorkflow(id, std::string("editor_transaction_complete"));
        if (finished) finished();
        host.forgetPracticeAttempt(paste.practiceAttempt);
        // Three conditions: the text was accepted, it came from live dictation, and the task was
        // not cancelled. Other insertion sources end without this announcement.
        if (completed && paste.source == TranscriptInsertionSource::liveDictation && !task.isCancelled()) {
          host.dictationCompleted();
        }
      } else if (finished) {
        finished();
      }
    };

    // A terminal's command line seldom shows what a paste did to it, so
    // waiting for a confirmation would leave the command unsent; the send
    // the user asked for goes at once.
    const auto bundle = AccessibilitySupport::bundleIdentifier(desktop.ax, target);
    if (shortcut && insertion.method == TextInsertionMethod::paste && bundle &&
        TerminalSubmissionPolicy::supportedBundleIdentifiers().contains(*bundle)) {
      // The answer is whether Return went out, so a terminal that refused the key ends as not
      // completed. No paste evidence is awaited on this branch.
      completed = co_await sendToTerminal(weak, desktop, paste, prepared, *bundle, *shortcut, task);
      cleanUp();
      co_return;
    }

    // Read now only as a fallback: the window saved with the paste is preferred, and this one
    // fills the probe when none was saved.
    const auto window = AccessibilitySupport::owningWindowIdentity(desktop.ax.accessibility, target);
    const SubmissionTargetResolver::ProbeInput probe{target, paste.capturedProcessIdentifier,
                                                     paste.windowIdentity ? widened(paste.windowIdentity) : window,
                                                     prepared.before, textRange(prepared.beforeSelection), inserted};
    // The wait is measured from the moment of the dispatch, not from this line, so time already
    // spent counts against it.
    const WaitReport ready =
        co_await waitFor(desktop, SubmissionWaitPhase::pasteReady, probe, insertion.dispatchedAt, id);
    // Only the clean-up runs here: no outcome is recorded and nothing is sent, although the text
    // may already be in the field.
    if (task.isCancelled() || !lock(weak)) {
      cleanUp();
      co_return;
    }
    auto* self = lock(weak);
    SavedFieldInsertionHost& host = self->host_;
    const bool isReady = ready.decision == SubmissionWaitDecision::readyToSubmit;
    log("[PasteOutcome] id=" + id + " source=" + rawText(paste.source) + " " + ready.diagnosticDescription(),
        isReady ? DiagnosticLevel::notice : DiagnosticLevel::warning);
    // Happens whatever the wait decided and before any send, so each outcome below starts with the
    // clipboard already dealt with.
    log("[PasteboardRestore] id=" + id + " outcome=" + rawText(transaction->restoreIfOwned()) + " source=settlement");
    if (lease) (void)lease->restoreIfOwned(transaction.get());  // finished: only lets go of it

    const auto& seen = ready.resolution;
    // All three must hold: the original process in front, system focus in the same process, and
    // the same window. One miss turns a timed-out paste from unconfirmed into unsafe.
    const bool safe = seen.frontmostMatchesOriginalProcess && seen.sameProcessOwnsSystemFocus && seen.sameWindow;
    const PasteCompletionAction action =
        SavedFieldInsertion::decide(isReady, ready.decision == SubmissionWaitDecision::timedOut,
                                    seen.element.has_value(), safe,
                                    seen.evidence == SubmissionContentEvidence::caretAdvanced, shortcut.has_value());
    // The practice field lives in the parent app, so only a paste there is
    // the practice's own.
    const bool intoParent =
        paste.capturedProcessIdentifier && *paste.capturedProcessIdentifier == host.parentProcessIdentifier();
    const auto& practice = paste.practiceAttempt;
    // Dereferences `practice`, so it may be called only where a practice attempt is known to
    // exist.
    const auto practiceLine = [&](const std::string& rest) {
      log("[OnboardingFlow] flow=" + practice->flowID + " exercise=" +
          (practice->exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal") + " " + rest);
    };
    if (practice) {
      practiceLine(std::string("stage=insertion_settled action=") + caseName(action) +
                   " targetIsElectronParent=" + boolText(intoParent));
    }
    host.settleLastDictation(id, action);
    const int words = prepared.insertionPlan.wordCount;
    switch (action) {
      case PasteCompletionAction::finishTick:
        completed = true;
        host.dismissCompletionProgress(CompletionProgressOutcome::pasteConfirmed, id);
        host.completeDictation(words);
        host.clearRecoverableTranscript();
        host.recordLastDictationOutcome(paste.source, id, std::string("inserted"));
        // A practice counts as passed only when the text went into the parent process; a practice
        // paste into another application completes the dictation without publishing a success.
        if (practice && intoParent) {
          host.publishPracticeSucceeded(practice->exercise);
          practiceLine("stage=onboarding_practice_succeeded nativeInsertion=true");
        }
        break;
      case PasteCompletionAction::submit:
        // Set before the send is tried: the text is in the field, so a send that fails later does
        // not undo the completed dictation. The recoverable transcript is left to the send
        // routines, which release it under different conditions.
        completed = true;
        host.completeDictation(words);
        host.recordLastDictationOutcome(paste.source, id, std::string("inserted_and_submission_requested"));
        if (isWebComposer(presentation)) {
          // Named, not a temporary: GCC 12 destroys a temporary made inside a
          // co_await expression twice, which here would drop one reference
          // too many on the shared pasteboard.
          const WebSendDesktop sendDesktop{desktop, focus.pointer};
          co_await submitWeb(weak, sendDesktop, early.webAction, seen.element, id, task);
        } else {
          // Dereferencing the element and the shortcut is valid because decide answers submit only
          // when both are present.
          co_await submit(weak, desktop, probe, *seen.element, insertion, *shortcut, presentation, ready, task);
        }
        break;
      case PasteCompletionAction::leaveForUser:
        // The caret moved but the text was not confirmed, so the dictation counts as failed and
        // the recoverable transcript is kept. No Return is sent, even if one was requested.
        host.failDictation(std::string("paste_unconfirmed"));
        TextInserter::scheduleDelayedDiagnostics(desktop, insertion, prepared.before, inserted, target,
                                                 AccessibilitySupport::InsertionVerification::unavailable,
                                                 std::string("unconfirmed_") + rawText(ready.decision));
        // Only a comment composer has a Comment button to press; a chat or
        // any other field asked to send would be told to press one it lacks.
        host.recordNotice(
             std::string(shortcut && presentation == DestinationSendPresentation::comment
                             ? "Text pasted\u2014press Comment to submit."
                             : "Text pasted, but the app did not expose confirmation."));
        log("[PasteOutcome] id=" + id + " action=left_for_user caretEvidence=true accessibilitySignals=" +
                std::to_string(ready.accessibilitySignals),
            DiagnosticLevel::warning);
        host.recordLastDictationOutcome(paste.source, id, std::string("left_for_user_unconfirmed"));
        break;
      case PasteCompletionAction::failUnconfirmed:
        // As above but without caret evidence: the notice points to the menu, since the text may
        // not be in the field at all.
        host.failDictation(std::string("paste_unconfirmed"));
        host.recordNotice(
             std::string("Paste could not be confirmed. Your transcript is available from the Rirerezudu menu."));
        log(std::string("[PasteOutcome] id=") + id + " action=unconfirmed recoveryAvailable=" +
                boolText(host.hasRecoverableTranscript()),
            DiagnosticLevel::warning);
        host.recordLastDictationOutcome(paste.source, id, std::string("paste_unconfirmed"));
        break;
      case PasteCompletionAction::failUnsafe:
        // Focus or the window could not be vouched for, so there is neither a send nor a notice,
        // only the error sound and the recorded outcome.
        host.failDictation(std::string("paste_unsafe"));
        host.playErrorSound(std::string("paste_target_lost_focus_after_dispatch"), id);
        host.recordLastDictationOutcome(paste.source, id, std::string("paste_unsafe"));
        break;
    }
    // Runs after the awaited send as well, so the bubble and the workflow stay open until the send
    // has been judged.
    cleanUp();
  }

  // These three presentations are sent through the page's button in submitWeb; the others go
  // through the keyboard in submit.
  static bool isWebComposer(DestinationSendPresentation presentation) {
    return presentation == DestinationSendPresentation::post || presentation == DestinationSendPresentation::reply ||
           presentation == DestinationSendPresentation::comment;
  }

  // A web composer is sent by its own button; no key follows, whatever the
  // page did.
  static platform::Task<void> submitWeb(Weak weak, WebSendDesktop desktop, std::optional<CapturedWebAction> capture,
                                        std::optional<AXElement> resolved, std::string id, TaskHandle task) {
    // Stands when no action was captured or the element was not found again. webSendConsequence
    // then keeps the transcript and tells the user to use the website's button.
    WebActionSubmissionResult result = WebActionSubmissionResult::unavailable;
    if (capture && resolved) {
      result = co_await WebActionSubmission::submit(desktop, *capture, *resolved, id, task.token());
    } else {
      log("[WebAction] id=" + id + " stage=outcome result=unavailable retry=false");
    }
    // Locked only after the press, which may have suspended. If the owner is gone the result has
    // nobody to go to and is dropped.
    auto* self = lock(weak);
    if (!self) co_return;
    const auto consequence = webSendConsequence(result);
    if (consequence.releasesTranscript) self->host_.clearRecoverableTranscript();
    if (consequence.notice) self->host_.recordNotice(*consequence.notice);
    self->host_.dismissCompletionProgress(consequence.progress, id);
  }

  // A terminal's send: one plain Return whatever shortcut was asked for,
  // then the clipboard back once the terminal had time to read it. Answers
  // whether Return went out.
  static platform::Task<bool> sendToTerminal(Weak weak, InsertionDesktop desktop, SavedFieldPaste paste,
                                             PreparedTranscriptPaste prepared, std::string bundle,
                                             SubmissionShortcut requested, TaskHandle task) {
    const std::string& id = paste.attemptID;
    const AXElement& target = *paste.target;
    const TextInsertionResult& insertion = prepared.dispatch->result;
    const auto sent =
        KeyboardSubmitter::submit(desktop, KeyboardSubmitter::Shortcut::returnKey, target, id, "terminal_explicit_send");
    // Both shortcuts are logged because they can differ: a requested Command-Return still goes out
    // as a plain Return.
    log(std::string("[TerminalSubmitBypass] id=") + id + " bundle=" + bundle +
            " pasteVerification=skipped requestedShortcut=" + rawText(keyboardShortcut(requested)) +
            " dispatchedShortcut=return dispatched=" + boolText(sent.dispatched) + " route=" + sent.route +
            " retry=disabled",
        sent.dispatched ? DiagnosticLevel::notice : DiagnosticLevel::warning);
    // Progress is dismissed before the wait below, so the user does not see it linger while the
    // terminal reads the clipboard.
    if (auto* self = lock(weak); self && sent.dispatched) {
      self->host_.dismissCompletionProgress(CompletionProgressOutcome::submissionDispatched, id);
    }
    // What the command line shows a moment after the Return.
    TextInserter::scheduleDelayedDiagnostics(desktop, insertion, prepared.before, prepared.insertionPlan.text, target,
                                             AccessibilitySupport::InsertionVerification::unavailable,
                                             sent.dispatched ? "terminal_return_posted_without_paste_verification"
                                                             : "terminal_return_failed_focus_gate");
    // A cancelled wait goes on at once: the clipboard still comes back.
    const platform::CancellationToken cancellation = task.token();
    // Return has already been posted, but the terminal may still have to read the pasted text.
    // Restoring at once could hand it the user's former clipboard instead, hence the 100 ms.
    co_await platform::sleepFor(desktop.scheduler, std::chrono::milliseconds(100), cancellation,
                                platform::TimerClock::continuous);
    const auto& transaction = prepared.dispatch->pasteboardTransaction;
    // Placed before the owner check, so the clipboard is given back even if the owner vanished
    // during the wait.
    log("[PasteboardRestore] id=" + id + " outcome=" + rawText(transaction->restoreIfOwned()) +
        " source=terminal_explicit_send");
    auto* self = lock(weak);
    if (!self) co_return sent.dispatched;
    SavedFieldInsertionHost& host = self->host_;
    // Posting Return is taken as enough to complete the dictation and release the transcript,
    // though nothing was observed; the log line says so with not_observed.
    if (sent.dispatched) {
      host.completeDictation(prepared.insertionPlan.wordCount);
      host.settleLastDictation(id, PasteCompletionAction::submit);
      host.clearRecoverableTranscript();
      host.recordLastDictationOutcome(paste.source, id, std::string("terminal_return_posted_without_paste_verification"));
      log("[SubmitOutcome] id=" + id + " retry=0 decision=not_observed reason=terminal_explicit_send");
    } else {
      // The transcript and the last-dictation offer stay for the user.
      host.failDictation(std::string("return_dispatch"));
      host.playErrorSound(std::string("terminal_return_dispatch_failed"), id);
      host.recordLastDictationOutcome(paste.source, id, std::string("terminal_return_dispatch_failed"));
    }
    // Becomes `completed` in the caller, and so decides whether the clean-up announces the
    // dictation.
    co_return sent.dispatched;
  }

  // The send after a confirmed paste (the clipboard is already back).
  static platform::Task<void> submit(Weak weak, InsertionDesktop desktop, SubmissionTargetResolver::ProbeInput probe,
                                     AXElement element, TextInsertionResult insertion, SubmissionShortcut requested,
                                     DestinationSendPresentation presentation, WaitReport ready, TaskHandle task) {
    const std::string id = insertion.attemptID.empty() ? std::string() : insertion.attemptID;
    auto* self = lock(weak);
    if (!self) co_return;
    SavedFieldInsertionHost& host = self->host_;
    // Released before the key is pressed, because the paste itself was confirmed and the text is
    // in the field. A send that fails after this therefore costs a sound, not the text.
    host.clearRecoverableTranscript();
    // Taken before the key goes out, so a reaction that comes very quickly still falls inside the
    // measured wait.
    const double sendStart = desktop.scheduler.clock().referenceDateSeconds();
    const auto sent = KeyboardSubmitter::submit(desktop, keyboardShortcut(requested), element, id, "initial");
    log(std::string("[Submit] id=") + id + " shortcut=" + rawText(keyboardShortcut(requested)) +
            " dispatched=" + boolText(sent.dispatched) + " route=" + sent.route +
            " insertionMethod=" + rawText(insertion.method) + " evidence=" + ready.diagnosticDescription(),
        sent.dispatched ? DiagnosticLevel::notice : DiagnosticLevel::warning);
    TextInserter::scheduleDelayedDiagnostics(desktop, insertion, probe.before, probe.text, probe.element,
                                             verificationFor(ready.resolution.evidence),
                                             sent.dispatched ? "return_posted" : "return_failed");
    // The dictation is not marked as failed here, since the paste succeeded; only the sound tells
    // the user that the text was not sent.
    if (!sent.dispatched) {
      host.playErrorSound(std::string("return_dispatch_failed"), id);
      co_return;
    }
    // Only messages and terminals are watched and retried. For the rest, such as a search field,
    // the text may well stay after a successful Return, so its presence would prove nothing and a
    // retry could submit twice.
    if (presentation != DestinationSendPresentation::message && presentation != DestinationSendPresentation::terminal) {
      log("[SearchSubmission] dispatched=true retry=disabled outcome=unverified");
      host.dismissCompletionProgress(CompletionProgressOutcome::submissionDispatched, id);
      co_return;
    }
    const WaitReport outcome = co_await waitFor(desktop, SubmissionWaitPhase::returnOutcome, probe, sendStart, id);
    // A cancellation during the wait stops here, before the retry, so a cancelled task does not
    // press Return a second time.
    if (task.isCancelled() || !(self = lock(weak))) co_return;
    // Captures `self` by reference, so the second call uses the pointer locked again after the
    // retry and not the one from before it.
    const auto observed = [&](const WaitReport& report) {
      if (report.decision == SubmissionWaitDecision::messageChangedOrCleared) {
        self->host_.dismissCompletionProgress(CompletionProgressOutcome::submissionObserved, id);
      }
    };
    log("[SubmitOutcome] id=" + id + " retry=0 " + outcome.diagnosticDescription(),
        outcome.decision == SubmissionWaitDecision::messageChangedOrCleared ||
                outcome.decision == SubmissionWaitDecision::messageStillPresent
            ? DiagnosticLevel::notice
            : DiagnosticLevel::warning);
    observed(outcome);
    // Retries only when the text was positively seen still in place and its element is known. A
    // timeout or a lost field is not enough, because the first Return may have worked and a second
    // could send something else.
    if (outcome.decision != SubmissionWaitDecision::messageStillPresent || !outcome.resolution.element) co_return;
    const double retryStart = desktop.scheduler.clock().referenceDateSeconds();
    // Aims at the element found by the outcome wait, not the one first given, in case the field
    // was rebuilt after the first Return.
    const auto again = KeyboardSubmitter::submit(desktop, keyboardShortcut(requested), *outcome.resolution.element,
                                                 id, "retry_1");
    log(std::string("[SubmitRetry] id=") + id + " retry=1 dispatched=" + boolText(again.dispatched) +
            " route=" + again.route,
        again.dispatched ? DiagnosticLevel::notice : DiagnosticLevel::warning);
    if (!again.dispatched) {
      self->host_.playErrorSound(std::string("return_retry_dispatch_failed"), id);
      co_return;
    }
    const WaitReport last = co_await waitFor(desktop, SubmissionWaitPhase::retryOutcome, probe, retryStart, id);
    // Only the owner is checked now: the last key is already out, so even a cancelled task has its
    // final outcome logged.
    if (!(self = lock(weak))) co_return;
    log("[SubmitOutcome] id=" + id + " retry=1 " + last.diagnosticDescription(),
        last.decision == SubmissionWaitDecision::messageChangedOrCleared ? DiagnosticLevel::notice
                                                                          : DiagnosticLevel::warning);
    observed(last);
    // There is no third attempt; text that is still present is left in the field and the user is
    // told by sound.
    if (last.decision == SubmissionWaitDecision::messageStillPresent) {
      self->host_.playErrorSound(std::string("automatic_submit_failed_after_retry"), id);
    }
  }
};

SavedFieldInsertion::SavedFieldInsertion(FocusFacilities focus, InsertionDesktop desktop, InsertionFlow& flow,
                                         SavedFieldInsertionHost& host)
    : focus_(std::move(focus)), desktop_(std::move(desktop)), flow_(flow), host_(host) {}

SavedFieldInsertion::~SavedFieldInsertion() = default;

void SavedFieldInsertion::insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished) {
  RZ_ASSERT_MAIN_THREAD();
  // Shares the flow's handle so that cancelling the flow's task reaches this run. Without one a
  // fresh handle is used, which the flow does not know of and so cannot cancel.
  const TaskHandle task = flow_.pasteInsertionTask().value_or(TaskHandle{});
  // The coroutine receives its own copy of `paste`, so the caller's object need not outlive this
  // call; `finished` is how the caller learns that the run has ended.
  platform::spawnOnMain(SavedFieldInsertionRun::run(lifetime_, paste, task, std::move(finished)));
}

}  // namespace rz
