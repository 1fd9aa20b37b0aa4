/*
 * Pastes a dictated transcript at a saved point in another application and reports the result as
 * unconfirmed even when all steps succeed. insert() formats the text, stores the transcript as
 * recoverable and starts a coroutine on the main thread. The coroutine focuses the point, posts
 * the paste and an optional Return, waits, and then gives the clipboard back through a lease. Its
 * branches set an outcome word and meet in common closing steps. The flow's task slot, pending
 * submission and lease are shared with other insertions, so an attempt clears the slot only while
 * it still holds its own task.
 */
#include "coordination/OpaqueIBeamInsertion.h"

#include <cctype>
#include <type_traits>
#include <utility>

#include "coordination/InsertionFlow.h"
#include "foundation/Diagnostics.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "insertion/Submission.h"
#include "insertion/TranscriptInsertionFormatter.h"
#include "platform/coro.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

void log(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().recordWithRemoteReceipt(line, level);
}

const std::string kStopped =
    "Paste stopped because the original app or window changed. Your transcript is available from the Rirerezudu menu.";
const std::string kUnconfirmed = "Paste was requested, but the app did not confirm it. Your transcript is still recoverable.";
const std::string kSendNotPressed =
    "Send was not pressed because the app did not confirm the paste. Check the text and send it yourself; your "
    "transcript is still recoverable.";

// Counts changes from space to non-space, so runs of blanks add nothing: " go  home now" gives 3
// and an empty text 0. The bytes are read as unsigned char because isspace is undefined for
// negative values.
int whitespaceSeparatedWords(const std::string& text) {
  int words = 0;
  bool inWord = false;
  for (unsigned char c : text) {
    const bool space = std::isspace(c) != 0;
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

// Gives a paste's transaction back through the lease; logs unless the lease
// did not hold it.
void restoreThroughLease(OpaqueIBeamPasteboardLease& lease, std::shared_ptr<PasteboardTransaction>& posted,
                         const std::string& id, const char* source) {
  // Clearing the caller's pointer at the end makes a second call do nothing, so the settlement and
  // closing steps cannot both restore the same paste.
  if (!posted) return;
  if (auto restoration = lease.restoreIfOwned(posted.get())) {
    log("[PasteboardRestore] id=" + id + " outcome=" + rawText(*restoration) + " source=" + source);
  }
  posted.reset();
}

}  // namespace

OpaqueIBeamInsertion::Formatted OpaqueIBeamInsertion::format(const std::string& transcript,
                                                             const std::string& bundleIdentifier) {
  Formatted formatted;
  // A refused transcript returns with its text unset; callers must look at refusal before using
  // the rest.
  if ((formatted.refusal = TranscriptInsertionFormatter::refusal(transcript))) return formatted;
  // Terminals get joined lines, since a line break in pasted text can run what stands before it as
  // a command. Punctuation and URL formatting are skipped for them.
  if (TerminalSubmissionPolicy::supportedBundleIdentifiers().contains(bundleIdentifier) ||
      bundleIdentifier == "org.alacritty") {
    formatted.text = TranscriptInsertionFormatter::joiningLineBreaks(transcript);
    formatted.action = TranscriptInsertionPlan::Action::preservedVerbatim;
    formatted.wordCount = whitespaceSeparatedWords(formatted.text);
    return formatted;
  }
  // URL formatting works on the text the punctuation step returned, while the word count is the
  // punctuation step's own.
  auto punctuation = TranscriptInsertionFormatter::formatTerminalPunctuation(transcript, TranscriptDestination::prose);
  auto url = TranscriptInsertionFormatter::formatURLIfExplicit(punctuation.text);
  formatted.text = std::move(url.text);
  formatted.urlAction = url.action;
  formatted.terminalPunctuationAction = punctuation.action;
  formatted.wordCount = punctuation.wordCount;
  return formatted;
}

OpaqueIBeamInsertion::OpaqueIBeamInsertion(const OpaqueIBeamDesktop& desktop, InsertionFlow& flow,
                                           OpaqueIBeamInsertionHost& host)
    : desktop_(std::make_unique<OpaqueIBeamDesktop>(desktop)), flow_(flow), host_(host) {}

// Defined where OpaqueIBeamDesktop is a complete type, as the unique_ptr member needs in order to
// delete it.
OpaqueIBeamInsertion::~OpaqueIBeamInsertion() = default;

// Runs one attempt without owning the insertion object. It holds a weak link, which must be locked
// again after every co_await, because the object may be destroyed while the coroutine is
// suspended.
struct OpaqueIBeamAttempt {
  using Weak = std::weak_ptr<OpaqueIBeamInsertion*>;

  static OpaqueIBeamInsertion* lock(const Weak& weak) {
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
  }

  // Parameters are taken by value because the coroutine outlives the call to insert(); references
  // to that call's locals would dangle.
  static platform::Task<void> run(Weak weak, OpaqueIBeamDesktop desktop, OpaqueIBeamTarget target, std::string text,
                                  std::optional<SubmissionShortcut> shortcut, std::string id, TaskHandle task,
                                  bool refused) {
    auto* self = lock(weak);
    if (!self) co_return;
    // Cancelled before it began: nothing has been staged, so the closing steps are skipped and
    // just the task slot is released.
    if (task.isCancelled()) {
      if (self->flow_.pasteInsertionTask() == task) self->flow_.setPasteInsertionTask(std::nullopt);
      co_return;
    }
    std::string outcome;
    std::shared_ptr<PasteboardTransaction> posted;
    const std::shared_ptr<OpaqueIBeamPasteboardLease> lease = self->flow_.pasteboardLease();
    // Captures self by reference, so it uses the pointer locked again after a suspension. A null
    // stage sets the outcome without failing the dictation.
    const auto fail = [&](const char* word, const char* stage) {
      outcome = word;
      if (stage) self->host_.failDictation(std::string(stage));
    };

    if (refused) {
      // Never staged or clicked; the transcript stays recoverable.
      fail("transcript_refused", "insertion_dispatch");
      self->host_.playErrorSound(std::string("insertion_dispatch_failed"), id);
    } else if (text.empty()) {
      fail("empty_transcript", "empty_transcript");
    } else if (!co_await OpaqueIBeamRuntime::focusSavedPoint(desktop, target, id, task.token())) {
      // With the object gone there is no host or flow left to close down, so the coroutine ends
      // here.
      if (!(self = lock(weak))) co_return;
      fail("opaque_focus_rejected", "insertion_target");
      self->host_.recordNotice(kStopped);
      self->host_.playErrorSound(std::string("insertion_target_lost_focus"), id);
    } else if (!(self = lock(weak))) {
      co_return;
    } else if (task.isCancelled()) {
      // Cancellation during focusing is caught before the clipboard is touched.
      fail("opaque_cancelled_before_paste", nullptr);
    } else if (lease && lease->transaction()) {
      // An earlier paste still settles and owns the clipboard; staging now
      // would make its restore give back our text instead of the user's.
      fail("opaque_clipboard_ownership_conflict", "insertion_dispatch");
    } else if (auto transaction = OpaqueIBeamRuntime::postPaste(desktop, text, target, id); !transaction) {
      fail("opaque_paste_rejected", "insertion_dispatch");
      self->host_.recordNotice(kStopped);
      self->host_.playErrorSound(std::string("insertion_dispatch_failed"), id);
    } else {
      // Held from here until it is restored, so another attempt sees a transaction in the lease
      // and refuses to stage its own text.
      if (lease) lease->hold(transaction);
      posted = transaction;
      outcome = "opaque_paste_posted_unconfirmed";
      if (shortcut) {
        OpaqueIBeamRuntime::postReturn(*shortcut == SubmissionShortcut::commandReturn
                                           ? KeyboardSubmitter::Shortcut::commandReturn
                                           : KeyboardSubmitter::Shortcut::returnKey,
                                       target, id);
        outcome = "opaque_paste_posted_submit_unverified";
      }
      // The target reads the clipboard some time after the paste is posted, so the transcript has
      // to stay there for the settlement period.
      const auto slept = co_await platform::sleepFor(desktop.insertion.scheduler, OpaqueIBeamInsertion::kSettlement, task.token(),
                                                     platform::TimerClock::continuous);
      if (!(self = lock(weak))) co_return;
      if (slept == platform::SleepResult::cancelled || task.isCancelled()) {
        // posted is still set here, so the closing steps give the clipboard back.
        outcome = "opaque_cancelled_during_settlement";
      } else {
        if (lease) restoreThroughLease(*lease, posted, id, "opaque_settlement");
        posted.reset();
        self->host_.failDictation(std::string("paste_unconfirmed"));
        self->host_.recordNotice(shortcut ? kSendNotPressed : kUnconfirmed);
      }
    }

    // Closing steps, on every exit.
    if (posted && lease) restoreThroughLease(*lease, posted, id, "opaque_defer");
    // Every path to this point has locked self again since its last suspension. Clearing the
    // submission keeps a requested send from carrying over to the next insertion.
    self->flow_.clearPendingSubmission();
    OpaqueIBeamInsertionHost& host = self->host_;
    host.setBubbleIdle();
    host.clearInteractionState();
    const bool recoverable = host.hasRecoverableTranscript();
    log("[OpaqueIBeamOutcome] id=" + id + " outcome=" + outcome + " recoveryAvailable=" +
        (recoverable ? "true" : "false"));
    // Matches the shared prefix of the two posted outcomes; opaque_paste_rejected differs after
    // "opaque_paste_" and is told as failed.
    host.deliveryOutcome(id,
         std::string(outcome.starts_with("opaque_paste_posted") ? "events_posted_unconfirmed" : "failed"));
    host.endWorkflow(id, outcome);
    if (self->flow_.pasteInsertionTask() == task) self->flow_.setPasteInsertionTask(std::nullopt);
  }
};

void OpaqueIBeamInsertion::insert(const std::string& transcript, const OpaqueIBeamTarget& target,
                                  const std::string& attemptID) {
  RZ_ASSERT_MAIN_THREAD();
  const Formatted formatted = format(transcript, target.bundleIdentifier);
  // Stored before anything can fail, and as dictated rather than as formatted. An empty transcript
  // clears what was kept earlier.
  host_.setRecoverableTranscript(
       transcript.empty() ? std::nullopt : std::optional<std::string>(transcript));
  // A refused transcript is still passed to the coroutine, so the error report and closing steps
  // run as for other failures.
  if (formatted.refusal) {
    log(transcriptRefusedRecord(attemptID, *formatted.refusal), DiagnosticLevel::warning);
  } else {
    log("[InsertBoundary] id=" + attemptID + " source=unavailable insertionSource=live_dictation"
        " targetKind=opaque_ibeam action=" + rawText(formatted.action) + " urlAction=" + rawText(formatted.urlAction) +
        " terminalPunctuationAction=" + rawText(formatted.terminalPunctuationAction) +
        " words=" + std::to_string(formatted.wordCount));
  }
  host_.hideBubbleWhileSettling();
  // Read now and passed along, because the run clears the pending submission when it closes.
  const auto shortcut = flow_.pendingSubmission().shortcut;
  TaskHandle task;
  // Set before the coroutine is spawned, so its comparison with the slot holds even if it runs at
  // once.
  flow_.setPasteInsertionTask(task);
  platform::spawnOnMain(
      OpaqueIBeamAttempt::run(lifetime_, *desktop_, target, formatted.text, shortcut, attemptID, task,
                              formatted.refusal.has_value()));
}

}  // namespace rz
