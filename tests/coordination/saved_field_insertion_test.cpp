// The insertion transaction on the simulated desktop: the saved field gets
// focus back, the transcript is pasted, the paste is judged, the user's
// two-item clipboard comes back byte for byte (or a newer copy of theirs
// survives), and whatever happens the paste slot ends empty.

#include "coordination/SavedFieldInsertion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "accessibility/HistoryTextCapture.h"
#include "coordination/InsertionFlow.h"
#include "insertion/PasteboardTransaction.h"
#include "insertion/Submission.h"
#include "insertion/WebActionSubmission.h"
#include "insertion/insertion_world.h"
#include "support/fake_event_history.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using platform::PasteboardItem;
using platform::PasteboardRepresentation;
using test::InsertionWorld;
using namespace std::chrono_literals;
namespace ax = platform::ax;
using Behaviour = ax::ElementBehaviour;

// The length is given because the data starts with a zero byte. Built from the literal alone, the
// string would end there and be empty.
const std::string kBinary("\x00\x01\xFE\xFF", 4);

// Two items: a custom binary type with plain text, and an image-like one.
std::vector<PasteboardItem> userClipboard() {
  // Builds a fresh, equal value on each call, so the same function fills the pasteboard and serves
  // as the expected value afterwards. The plain text "mine" matters too: it is what a host pastes
  // if it reads after the clipboard has been given back.
  return {PasteboardItem(std::vector<PasteboardRepresentation>{{"com.example.binary", kBinary},
                                                               {platform::kPlainTextType, "mine"}}),
          PasteboardItem(std::vector<PasteboardRepresentation>{{"public.png", std::string("\x89PNG\0\0", 6)}})};
}

// The coordinator as the transaction sees it: what it was told, in order.
struct Harness final : SavedFieldInsertionHost {
  // Fills the pasteboard before the transaction exists, so each test starts with the user's two
  // items in place and can take its change count from there.
  explicit Harness(Behaviour host = {}) : world(host) {
    world.desktop.pasteboard().setItems(userClipboard());
    // Created in the constructor's body because it is given references to world, flow and this
    // harness. As a member it is declared after world and flow, so it is destroyed before them.
    transaction = std::make_unique<SavedFieldInsertion>(
        FocusFacilities{world.facilities().ax, world.desktop.events(), world.desktop.pointer(), world.facilities().scheduler, {}},
        world.facilities(), flow, *this);
  }

  // The coordinator as the transaction sees it; what the tests do not look
  // at answers nothing.
  TranscriptDestination transcriptDestination() override {
    // The transaction asks for the destination on its way into each paste attempt, after the
    // restore. That makes this the place where a test can disturb the focus between the two.
    if (beforeEachPaste) beforeEachPaste();
    return TranscriptDestination::prose;
  }
  void playErrorSound(const std::string& reason, const std::string&) override { told("beep " + reason); }
  void failDictation(const std::string& stage) override { told("failed " + stage); }
  void completeDictation(int words) override { told("completed words=" + std::to_string(words)); }
  void recordLastDictationOutcome(TranscriptInsertionSource, const std::string&, const std::string& outcome) override {
    told("last " + outcome);
  }
  void settleLastDictation(const std::string& attemptID, PasteCompletionAction action) override {
    // The same identifier that run puts into the paste, so a settlement for another attempt fails
    // here.
    EXPECT_EQ(attemptID, "a1");
    settled.push_back(action);
  }
  void finishRecoveryOnlyRecording(const std::string& outcome, const std::string& attemptID) override {
    told("recovery-only " + outcome + " " + attemptID);
  }
  // Starts as true and turns false only through clearRecoverableTranscript. A test that still
  // finds it true at the end knows the transcript was not let go.
  bool hasRecoverableTranscript() override { return recoverable; }
  void clearRecoverableTranscript() override { recoverable = false; }
  void recordNotice(const std::string& text) override { told("notice " + text); }
  void hideBubbleWhileSettling() override {}
  std::string bubblePresentationDescription() override { return "bubble"; }
  void dismissCompletionProgress(CompletionProgressOutcome outcome, const std::string&) override {
    told(std::string("progress ") + rawText(outcome));
  }
  void setBubbleIdle() override {}
  void clearInteractionState() override {}
  void endWorkflow(const std::string&, const std::string&) override {}
  void dictationCompleted() override { told("update admission: dictation completed"); }
  int32_t parentProcessIdentifier() override { return parentPID; }
  void publishPracticeSucceeded(OnboardingPracticeExercise exercise) override {
    told(std::string("practice succeeded ") + (exercise == OnboardingPracticeExercise::whisper ? "whisper" : "normal"));
  }
  void forgetPracticeAttempt(const std::optional<OnboardingPracticeAttempt>& carried) override {
    // Keeps the argument even when it is empty, so a test can tell a call without a practice
    // attempt from no call at all.
    forgottenPractice.push_back(carried);
  }

  void told(std::string what) { journal.push_back(std::move(what)); }

  // The field's process and window as the dictation's start saw them.
  void captureField() {
    // Dereferences both the element's description and its window identity, so the target must
    // still exist. A test that destroys the field has to call this first.
    captured = {world.desktop.accessibility().describe(target)->pid,
                static_cast<uint32_t>(*AccessibilitySupport::owningWindowIdentity(world.desktop.accessibility(), target))};
  }

  // Starts the paste as the ending does and runs until it is over.
  void run(const std::string& text, std::function<void()> during = {}) {
    TaskHandle task;
    // The submission and the task go into the flow before the transaction starts, so a
    // cancellation through the flow finds a filled slot from the first moment. Filling it is the
    // first of the two slot changes the tests count.
    flow.setPendingSubmission(pending);
    flow.setPasteInsertionTask(task);
    SavedFieldPaste paste;
    paste.text = text;
    paste.target = target;
    // An earlier capture is kept. Without one, the field is read here, after the test's own
    // set-up, so changes made by that set-up are part of what was captured.
    if (!captured) captureField();
    paste.capturedProcessIdentifier = captured->first;
    paste.windowIdentity = captured->second;
    paste.attemptID = "a1";
    paste.practiceAttempt = practice;
    transaction->insertIntoSavedField(paste, [this, task] {
      // Empties the slot only while it still holds this run's task. If a cancellation has already
      // emptied it, or another task has taken it, the slot is left alone.
      if (flow.pasteInsertionTask() == task) flow.setPasteInsertionTask(std::nullopt);
    });
    // No simulated time has passed since the start, so what a test does here comes before the
    // transaction's later steps.
    if (afterStart) afterStart();
    if (during) {
      // Lets the paste be posted and its wait begin before the test interferes. Without a during
      // step this advance is skipped and the run is a single stretch of 4 s.
      world.advance(200ms);
      during();
    }
    // Long enough for the restore, the paste, the wait for confirmation, one retry and the
    // clean-up, and for the slowest host in the tables, which reads after 1900 ms.
    world.advance(4s);
  }

  std::size_t keysPosted(uint16_t keyCode) {
    std::size_t count = 0;
    // Counts key-downs alone, so pressing and releasing a key is one and not two. The journal
    // keeps its fields as text, hence the conversion of the key code.
    for (const auto& event : world.desktop.journal().entries("eventPosted")) {
      if (event.field("type") == "keyDown" && event.field("keyCode") == std::to_string(keyCode)) ++count;
    }
    return count;
  }

  // Moves the dictation into a terminal's command line.
  void useTerminal() {
    // Application, window and element share one process, and the element names window 8, so
    // captureField can find both. The caret sits at 2, the end of "$ ", and pasting "ls -la"
    // therefore gives "$ ls -la". Call this before run, which captures whatever target is then.
    world.desktop.addApplication({kTerminal, "com.apple.Terminal", "Terminal", platform::TerminateBehavior::obey(), {}});
    world.desktop.addWindow({.number = 8, .ownerPid = kTerminal, .frame = {{100, 100}, {800, 600}}, .title = "zsh"});
    target = world.desktop.addElement({.pid = kTerminal,
                                       .role = "AXTextArea",
                                       .frame = platform::Rect{{120, 160}, {760, 40}},
                                       .windowNumber = 8,
                                       .selectedTextRange = ax::TextRange{2, 0},
                                       .selectedTextRangeSettable = true,
                                       .value = "$ ",
                                       .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
    world.desktop.setFrontmost(kTerminal);
    world.desktop.setFocusedElement(target);
  }

  std::size_t linesStarting(const std::string& prefix) { return world.diagnostics.messages(prefix).size(); }

  static constexpr int32_t kTerminal = 601;

  InsertionWorld world;
  ax::Element target = world.field;
  int slotChanges = 0;
  // The callback counts changes of the paste slot. A finished run leaves 2: run filling the slot,
  // and the slot being emptied.
  InsertionFlow flow{nullptr, [this] { ++slotChanges; }};
  std::unique_ptr<SavedFieldInsertion> transaction;
  PendingSubmission pending;
  bool recoverable = true;
  // Called from transcriptDestination on each paste attempt, the retry included, so a hook meant
  // for the first paste has to count for itself.
  std::function<void()> beforeEachPaste;
  // Runs once the transaction is started, before the main loop runs again.
  std::function<void()> afterStart;
  std::vector<std::string> journal;
  std::optional<OnboardingPracticeAttempt> practice;
  int32_t parentPID = 1;
  std::vector<std::optional<OnboardingPracticeAttempt>> forgottenPractice;
  // Process and window as run passes them on; empty until captureField has been called.
  std::optional<std::pair<int32_t, uint32_t>> captured;
  // The settled action the last-dictation offer was told of.
  std::vector<PasteCompletionAction> settled;
};

// Moves system focus to another control of the same window, as a host
// re-rendering its composer does, the first `times` pastes.
std::function<void()> stealFocusBeforePaste(Harness& h, int times) {
  // The sibling is created once, up front, and the countdown lives inside the returned function.
  // With times=1 the first paste finds the sibling focused and the retry goes undisturbed; with
  // times=2 the retry is disturbed as well. The function refers to h, so it must not outlive it.
  auto sibling = h.world.addField({}, "");
  return [&h, sibling, left = times]() mutable {
    if (left-- > 0) h.world.desktop.setFocusedElement(sibling);
  };
}

TEST(SavedFieldInsertion, TheUsersClipboardComesBackOnEveryPath) {
  // One item with plain text, unlike the user's original two, so the final comparison shows which
  // of the clipboards survived.
  const std::vector<PasteboardItem> newer = {PasteboardItem{platform::kPlainTextType, "copied meanwhile"}};
  struct Case {
    const char* name;
    Behaviour host;
    std::function<void(Harness&)> setUp;
    std::function<void(Harness&)> during;  // 200 ms after the start
    std::optional<std::string> fieldAfter;
    std::vector<std::string> journal;
    std::size_t pastes;         // Command-V posted
    bool clipboardWasStaged;    // else it was never touched
    // The last three members have defaults for the common failure: the original clipboard returns,
    // the transcript stays recoverable, and the restore happens at settlement. A confirmed paste
    // therefore spells out false, false at the end of its row.
    bool userCopyWins = false;
    bool recoverable = true;
    const char* restoredAt = "settlement";
  };
  // The two late hosts lie on either side of the wait: a read after 300 ms still gets the
  // transcript, and one after 1900 ms comes when the user's items are back and pastes "mine". Rows
  // that fail before Command-V expect 0 pastes and an unstaged clipboard; rows that fail
  // afterwards expect 1 and a restore line.
  const std::vector<Case> cases = {
      {"confirmed paste", {}, {}, {}, "Hi dictated", {"progress paste_confirmed", "completed words=1", "last inserted",
       "update admission: dictation completed"}, 1, true, false, false},
      {"a host that reads late, inside the wait", {.pasteReadDelay = 300ms}, {}, {}, "Hi dictated",
       {"progress paste_confirmed", "completed words=1", "last inserted", "update admission: dictation completed"},
       1, true, false, false},
      // The wait gave up before the host read; what it read then is the
      // user's own text, so the outcome is never "inserted".
      {"a host that reads after the wait gave up", {.pasteReadDelay = 1900ms}, {}, {}, "Hi mine",
       {"failed paste_unconfirmed",
        "notice Paste could not be confirmed. Your transcript is available from the Rirerezudu menu.",
        "last paste_unconfirmed"},
       1, true},
      {"the user copies during the wait", {.ignoresPaste = true}, {},
       [&](Harness& h) { h.world.desktop.pasteboard().setItems(newer); }, "Hi ",
       {"failed paste_unconfirmed",
        "notice Paste could not be confirmed. Your transcript is available from the Rirerezudu menu.",
        "last paste_unconfirmed"},
       1, true, true},
      {"a refused saved-editor restore",
       {},
       [](Harness& h) {
         // Hands the element to another process while its window stays as it was. run captures the
         // field after this, so the captured process is already the new one.
         h.world.desktop.updateElement(h.world.field, [](ax::ElementDescription& e) { e.pid = InsertionWorld::kOther; });
       },
       {},
       "Hi ",
       {"beep insertion_target_unavailable", "failed insertion_target", "last destination_restore_failed",
        "recovery-only destination_restore_failed a1"},
       0,
       false},
      {"a failed dispatch, retried once successfully", {},
       [](Harness& h) { h.beforeEachPaste = stealFocusBeforePaste(h, 1); }, {}, "Hi dictated",
       {"progress paste_confirmed", "completed words=1", "last inserted", "update admission: dictation completed"},
       1, true, false, false},
      {"a failed dispatch whose one retry fails too",
       {},
       [](Harness& h) { h.beforeEachPaste = stealFocusBeforePaste(h, 2); },
       {},
       "Hi ",
       {"beep insertion_dispatch_failed", "failed insertion_dispatch", "last dispatch_failed",
        "recovery-only insertion_dispatch_failed a1"},
       0,
       false},
      // Cancelled while the host has not read yet: the clean-up restores,
      // and nothing is judged or reported.
      {"cancellation during the wait", {.ignoresPaste = true}, {},
       [](Harness& h) { h.flow.cancelPasteInsertion(); }, "Hi ", {}, 1, true, false, true, "defer"},
      // The field went away with its window while the user was speaking.
      {"the field destroyed before the restore",
       {},
       [](Harness& h) {
         // The capture comes first, because after the window is closed there is no element left to
         // read the process and window from.
         h.captureField();
         h.world.desktop.closeWindow(InsertionWorld::kWindow);
       },
       {},
       std::nullopt,
       {"beep insertion_target_unavailable", "failed insertion_target", "last destination_restore_failed",
        "recovery-only destination_restore_failed a1"},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.host);
    if (c.setUp) c.setUp(h);
    // Taken after the harness and the set-up have done their own writing, so a later difference
    // can only come from the run.
    const int64_t changesBefore = h.world.desktop.pasteboard().changeCount();
    // A row without a during step passes an empty function, so run does not stop at 200 ms for it.
    h.run("dictated", c.during ? std::function<void()>([&] { c.during(h); }) : nullptr);

    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.world.valueOf(h.world.field), c.fieldAfter);
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeV), c.pastes);
    // Compares whole items with all their representations, so losing the binary type or the second
    // item fails even if the plain text came back.
    EXPECT_EQ(h.world.desktop.pasteboard().items(), c.userCopyWins ? newer : userClipboard());
    if (c.clipboardWasStaged) {
      // The whole list is compared, so exactly one restore line is allowed. Its source tells a
      // restore on settling from the one the clean-up makes after a cancellation.
      EXPECT_EQ(h.world.diagnostics.messages("[PasteboardRestore]"),
                std::vector<std::string>{std::string("[PasteboardRestore] id=a1 outcome=") +
                                         (c.userCopyWins ? "preserved_newer_clipboard" : "restored") +
                                         " source=" + c.restoredAt});
    } else {
      // Nothing was staged: the pasteboard was never written.
      EXPECT_EQ(h.world.desktop.pasteboard().changeCount(), changesBefore);
      EXPECT_EQ(h.linesStarting("[PasteboardRestore]"), 0u);
    }
    EXPECT_EQ(h.recoverable, c.recoverable);
    // The coordinator is never left busy.
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
    // One change is run filling the slot and the other is its emptying, on the failing and
    // cancelled paths as on the successful one.
    EXPECT_EQ(h.slotChanges, 2);
  }
}

// A transcript the formatter refuses is never staged, and the log says
// which route it took and why, not only that the paste failed.
TEST(SavedFieldInsertion, ARefusedTranscriptIsNeverStagedAndTheLogSaysWhy) {
  // The first text carries an escape byte, which is a control character; the second ends in a lone
  // UTF-8 lead byte with nothing following it, so it is not well-formed text. The refusal field
  // has to tell the two apart.
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {{"Roses are \x1b[0;31mred", "control_character"}, {"caf\xE9", "ill_formed_text"}};
  for (const auto& c : cases) {
    Harness h;
    h.useTerminal();
    // Comparing the count, and not just the items, also catches a transcript that was staged and
    // then taken back.
    const int64_t changesBefore = h.world.desktop.pasteboard().changeCount();
    h.run(c.text);
    EXPECT_EQ(h.world.diagnostics.messages("[Insert] result=rejected"),
              std::vector<std::string>{std::string("[Insert] result=rejected reason=invalidInput id=a1 refusal=") +
                                       c.reason});
    EXPECT_EQ(h.journal, (std::vector<std::string>{"beep insertion_dispatch_failed", "failed insertion_dispatch",
                                                   "last dispatch_failed", "recovery-only insertion_dispatch_failed a1"}));
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeV), 0u);
    // The prompt is unchanged: neither the text nor a part of it reached the command line.
    EXPECT_EQ(h.world.valueOf(h.target), "$ ");
    EXPECT_EQ(h.world.desktop.pasteboard().changeCount(), changesBefore);
    EXPECT_TRUE(h.recoverable);
  }
}

TEST(SavedFieldInsertion, EachPasteReadyReportLeadsToOneAction) {
  using Action = PasteCompletionAction;
  // The order is that of decide's parameters, so a row can be read as the call itself.
  struct Row {
    bool ready, timedOut, element, safe, caret, send;
    Action action;
  };
  // The boundaries: readiness needs a resolved field, a time-out is only
  // left to the user when the same window still owns the keyboard and the
  // caret moved.
  const std::vector<Row> rows = {
      {true, false, true, true, false, false, Action::finishTick},
      {true, false, true, false, false, true, Action::submit},
      {true, false, false, true, true, false, Action::failUnsafe},
      {false, true, true, true, true, true, Action::leaveForUser},
      {false, true, true, true, false, false, Action::failUnconfirmed},
      {false, true, true, false, true, false, Action::failUnsafe},
      {false, true, false, true, true, false, Action::failUnsafe},
      {false, false, true, true, true, false, Action::failUnsafe},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SavedFieldInsertion::decide(r.ready, r.timedOut, r.element, r.safe, r.caret, r.send), r.action)
        << r.ready << r.timedOut << r.element << r.safe << r.caret << r.send;
  }

  // What each action does, through the real transaction.
  const std::string unexposed = "notice Text pasted, but the app did not expose confirmation.";
  struct Case {
    const char* name;
    Behaviour host;
    PendingSubmission pending;
    std::function<void(Harness&)> during;
    std::vector<std::string> journal;
    bool recoverable;
    Action settled;  // what the last-dictation offer hears
  };
  // The hosts produce the reports of the first table. exposesOnlyCaret lets the caret move but
  // gives no text to confirm by, so the wait runs out with evidence; ignoresPaste runs out with
  // none. Changing the frontmost application or closing the window 200 ms in makes the target
  // unsafe before that.
  const std::vector<Case> cases = {
      {"ready, with the field resolved", {}, {}, {},
       {"progress paste_confirmed", "completed words=1", "last inserted", "update admission: dictation completed"},
       false, Action::finishTick},
      {"timed out with caret evidence", {.exposesOnlyCaret = true}, {}, {},
       {"failed paste_unconfirmed", unexposed, "last left_for_user_unconfirmed"}, true, Action::leaveForUser},
      {"the same with a comment to send", {.exposesOnlyCaret = true},
       {SubmissionShortcut::returnKey, DestinationSendPresentation::comment}, {},
       {"failed paste_unconfirmed", "notice Text pasted\u2014press Comment to submit.",
        "last left_for_user_unconfirmed"},
       true, Action::leaveForUser},
      // A chat has no Comment button: asked to send, it gets the words of a
      // paste left unconfirmed, not an instruction it cannot follow.
      {"the same with a message to send", {.exposesOnlyCaret = true},
       {SubmissionShortcut::returnKey, DestinationSendPresentation::message}, {},
       {"failed paste_unconfirmed", unexposed, "last left_for_user_unconfirmed"}, true, Action::leaveForUser},
      {"timed out without caret evidence", {.ignoresPaste = true}, {}, {},
       {"failed paste_unconfirmed",
        "notice Paste could not be confirmed. Your transcript is available from the Rirerezudu menu.",
        "last paste_unconfirmed"},
       true, Action::failUnconfirmed},
      {"another application took the keyboard", {.ignoresPaste = true}, {},
       [](Harness& h) { h.world.desktop.setFrontmost(InsertionWorld::kOther); },
       {"failed paste_unsafe", "beep paste_target_lost_focus_after_dispatch", "last paste_unsafe"}, true,
       Action::failUnsafe},
      {"the field's window closed during the wait", {.ignoresPaste = true}, {},
       [](Harness& h) { h.world.desktop.closeWindow(InsertionWorld::kWindow); },
       {"failed paste_unsafe", "beep paste_target_lost_focus_after_dispatch", "last paste_unsafe"}, true,
       Action::failUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.host);
    h.pending = c.pending;
    h.run("dictated", c.during ? std::function<void()>([&] { c.during(h); }) : nullptr);
    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.recoverable, c.recoverable);
    // One entry, so the offer hears of the outcome once, and it is the same action that decide
    // would return.
    EXPECT_EQ(h.settled, std::vector<Action>{c.settled});
    // Two rows ask for a Return. Neither may get one, since the paste was not confirmed.
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeReturn), 0u);
    EXPECT_EQ(h.world.desktop.pasteboard().items(), userClipboard());
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
  }
}

TEST(SavedFieldInsertion, OutsideATerminalSendingFollowsOnlyAConfirmedPaste) {
  using OnReturn = Behaviour::OnReturn;
  const auto returnKey = SubmissionShortcut::returnKey;
  // outcomeLines counts judged sends, which can be fewer than the Returns posted: a search field
  // gets its Return and no outcome line.
  struct Case {
    const char* name;
    Behaviour host;
    PendingSubmission pending;
    std::size_t returns;
    std::vector<std::string> journal;
    std::size_t outcomeLines;  // "[SubmitOutcome]"
    bool recoverable;
  };
  // "ls -la" counts as two words. These lines come first in every row, because the paste is
  // confirmed before the send is judged.
  const std::vector<std::string> sent = {"completed words=2", "last inserted_and_submission_requested"};
  // Puts a row's own lines between the confirmed paste and the update admission, so the expected
  // journal also fixes that the admission comes last, after the send has been dealt with.
  const auto with = [&](std::vector<std::string> more) {
    auto all = sent;
    all.insert(all.end(), more.begin(), more.end());
    all.push_back("update admission: dictation completed");
    return all;
  };
  // The host that clears is seen to have sent after one Return. The one that keeps its text gets a
  // second Return and then the beep, hence 2 Returns and 2 outcome lines, yet its transcript is
  // let go. The post row has no captured button: no Return stands in for it, and the transcript
  // stays.
  const std::vector<Case> cases = {
      {"a message field that clears after Return", {.onReturn = OnReturn::clear},
       {returnKey, DestinationSendPresentation::message}, 1, with({"progress submission_observed"}), 1,
       false},
      {"a message field that keeps the text", {.onReturn = OnReturn::keep},
       {returnKey, DestinationSendPresentation::message}, 2,
       with({"beep automatic_submit_failed_after_retry"}), 2, false},
      {"a search field: sent once without waiting", {.onReturn = OnReturn::keep},
       {returnKey, DestinationSendPresentation::search}, 1, with({"progress submission_dispatched"}), 0,
       false},
      {"a web composer whose send button was not captured", {.onReturn = OnReturn::clear},
       {returnKey, DestinationSendPresentation::post}, 0,
       with({"notice Text pasted. Use the website\u2019s button to submit; your transcript is still recoverable.",
             "progress paste_confirmed"}),
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.host);
    h.pending = c.pending;
    h.run("ls -la");
    // A send asked for: what the send-button search around the field found
    // is logged before the paste, once.
    std::vector<DiagnosticEvent> observations;
    for (auto& event : h.world.diagnostics.events("[SendObservation] id=a1")) {
      const auto stage = event.metadata.find("sendStage");
      // Other observations may belong to the same attempt, so the lines are picked by their stage.
      // Each row here asks for a send, so one is expected.
      if (stage != event.metadata.end() && stage->second == "context") observations.push_back(std::move(event));
    }
    EXPECT_EQ(observations.size(), c.pending.shortcut ? 1u : 0u);
    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeReturn), c.returns);
    EXPECT_EQ(h.linesStarting("[SubmitOutcome]"), c.outcomeLines);
    EXPECT_EQ(h.recoverable, c.recoverable);
    EXPECT_EQ(h.world.desktop.pasteboard().items(), userClipboard());
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
    // A finished send must not leave its request behind, where the next paste through the same
    // flow would find it.
    EXPECT_FALSE(h.flow.pendingSubmission().shortcut.has_value());
  }
}

// A supported terminal asked to send is never judged on its paste: one plain
// Return goes right after Command-V, whatever the command line shows, and
// the clipboard comes back 100 ms later, after the Return.
TEST(SavedFieldInsertion, ATerminalAskedToSendGetsItsReturnWithoutAJudgedPaste) {
  const auto returnKey = SubmissionShortcut::returnKey;
  // Here the submission is reported before the completion, unlike outside a terminal, where the
  // paste is confirmed first.
  const std::vector<std::string> posted = {
      "progress submission_dispatched", "completed words=2", "last terminal_return_posted_without_paste_verification",
      "update admission: dictation completed"};
  struct Case {
    const char* name;
    Behaviour terminal;
    SubmissionShortcut shortcut;
    // Makes the focus check before Return fail although the paste itself went through.
    bool userLeavesBeforeReturn;  // another application takes the keyboard once the paste is posted
    std::string bypass;
    DiagnosticLevel level;
    std::size_t returns;
    std::vector<std::string> journal;
    std::vector<std::string> outcome;  // "[SubmitOutcome]"
    bool recoverable;
    std::vector<PasteCompletionAction> settled;
    std::optional<std::string> commandLine;
  };
  const std::string bypass = "[TerminalSubmitBypass] id=a1 bundle=com.apple.Terminal pasteVerification=skipped ";
  const std::vector<std::string> sentOutcome = {
      "[SubmitOutcome] id=a1 retry=0 decision=not_observed reason=terminal_explicit_send"};
  // The three sending rows expect the same result whatever the terminal exposes or which shortcut
  // was asked for; only the requested shortcut in the line differs. In the refused row the text is
  // on the command line but no Return went down: there is no outcome line and no settled action,
  // the level rises to warning, and the transcript is kept.
  const std::vector<Case> cases = {
      {"a terminal that shows its command line", {}, returnKey, false,
       bypass + "requestedShortcut=return dispatchedShortcut=return dispatched=true route=frontmost_hid retry=disabled",
       DiagnosticLevel::notice, 1, posted, sentOutcome, false, {PasteCompletionAction::submit}, "$ ls -la"},
      // Command-Return is not what a shell runs a line with.
      {"Command-Return asked of a terminal", {}, SubmissionShortcut::commandReturn, false,
       bypass + "requestedShortcut=command_return dispatchedShortcut=return dispatched=true route=frontmost_hid "
                "retry=disabled",
       DiagnosticLevel::notice, 1, posted, sentOutcome, false, {PasteCompletionAction::submit}, "$ ls -la"},
      // Nothing can be read back, so no paste could ever be confirmed.
      {"a terminal that never confirms the paste", {.exposesOnlyCaret = true}, returnKey, false,
       bypass + "requestedShortcut=return dispatchedShortcut=return dispatched=true route=frontmost_hid retry=disabled",
       DiagnosticLevel::notice, 1, posted, sentOutcome, false, {PasteCompletionAction::submit}, "$ ls -la"},
      {"a terminal whose focus gate refuses the Return", {}, returnKey, true,
       bypass + "requestedShortcut=return dispatchedShortcut=return dispatched=false route=target_not_system_focused "
                "retry=disabled",
       DiagnosticLevel::warning, 0,
       {"failed return_dispatch", "beep terminal_return_dispatch_failed", "last terminal_return_dispatch_failed"}, {},
       true, {}, "$ ls -la"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.useTerminal();
    // The harness gives its host behaviour to its own world, so the terminal's element, added
    // afterwards, needs its behaviour set here.
    h.world.desktop.updateElement(h.target, [&](ax::ElementDescription& e) { e.behaviour = c.terminal; });
    h.pending = {c.shortcut, DestinationSendPresentation::terminal};
    // What the pasteboard holds 99 and 101 ms after Return went down.
    std::vector<bool> userClipboardBack;
    // Watches the posted keys to act at exact moments of the run, and returns each event unchanged
    // so that it still reaches its target.
    h.world.desktop.events().addTap([&](const platform::InputEvent& event) -> std::optional<platform::InputEvent> {
      if (event.type == platform::InputEvent::Type::keyUp && event.keyCode == platform::InputEvent::kKeyCodeV &&
          c.userLeavesBeforeReturn) {
        // Waits for the release of V, when Command-V has been posted, so the paste still lands and
        // the change is met by the check before Return.
        h.world.desktop.setFrontmost(InsertionWorld::kOther);
      }
      if (event.type != platform::InputEvent::Type::keyDown) return event;
      if (event.keyCode == platform::InputEvent::kKeyCodeReturn) {
        // The samples lie 1 ms on either side of the 100 ms after which the clipboard returns.
        // Both timers run out within run's 4 s, while the variables they refer to still exist.
        for (const auto after : {99ms, 101ms}) {
          h.world.time->schedule(
              after, h.world.testWorld.mainThread(),
              [&] { userClipboardBack.push_back(h.world.desktop.pasteboard().items() == userClipboard()); },
              platform::TimerClock::continuous);
        }
      }
      return event;
    });
    h.run("ls -la");

    const auto bypassLines = h.world.diagnostics.events("[TerminalSubmitBypass]");
    // Stops the row if the count is wrong, since the next lines read the first element.
    ASSERT_EQ(bypassLines.size(), 1u);
    EXPECT_EQ(bypassLines[0].message, c.bypass);
    EXPECT_EQ(bypassLines[0].level, c.level);
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeReturn), c.returns);
    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.world.diagnostics.messages("[SubmitOutcome]"), c.outcome);
    EXPECT_EQ(h.recoverable, c.recoverable);
    EXPECT_EQ(h.settled, c.settled);
    // The paste is never waited on or judged, and never retried.
    EXPECT_EQ(h.linesStarting("[PasteOutcome]"), 0u);
    EXPECT_EQ(h.linesStarting("[SubmitRetry]"), 0u);
    // The refused Return expects the same source as the sent one: the clipboard has to come back
    // whether or not Return went out.
    EXPECT_EQ(h.world.diagnostics.messages("[PasteboardRestore]"),
              std::vector<std::string>{"[PasteboardRestore] id=a1 outcome=restored source=terminal_explicit_send"});
    if (c.returns == 1) {
      // Still the staged transcript at 99 ms, the user's items at 101 ms. Without a Return no
      // timers were set, so that row has nothing to compare.
      EXPECT_EQ(userClipboardBack, (std::vector<bool>{false, true}));
    }
    EXPECT_EQ(h.world.desktop.pasteboard().items(), userClipboard());
    // Read from the simulated desktop, so the pasted text can be checked even for the terminal
    // that exposes only its caret.
    EXPECT_EQ(h.world.valueOf(h.target), c.commandLine);
    std::size_t delayed = 0;
    // The spaces at both ends make the search match the whole field, not a longer value that
    // merely begins the same way.
    const std::string decision = c.returns ? " submissionDecision=terminal_return_posted_without_paste_verification "
                                           : " submissionDecision=terminal_return_failed_focus_gate ";
    for (const auto& line : h.world.diagnostics.messages("[InsertDelayed] id=a1 ")) {
      if (line.find(decision) != std::string::npos) ++delayed;
    }
    EXPECT_GE(delayed, 1u);
    EXPECT_EQ(h.world.diagnostics.messages("[BubblePresentation] reason=editor_transaction_complete"),
              std::vector<std::string>{"[BubblePresentation] reason=editor_transaction_complete id=a1 bubble"});
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
    EXPECT_FALSE(h.flow.pendingSubmission().shortcut.has_value());
  }
}

// The first paste found the field without system focus; the one retry is
// for the field's own window only, so a change of process or window after
// the restore ends the transaction with the transcript kept and nothing
// staged.
TEST(SavedFieldInsertion, TheOneRetryIsRefusedWhenTheFieldsProcessOrWindowChangedAfterTheRestore) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> beforeFirstPaste;
  };
  const std::vector<Case> cases = {
      {"another application came forward",
       [](Harness& h) { h.world.desktop.setFrontmost(InsertionWorld::kOther); }},
      {"another window of the application took the keyboard",
       [](Harness& h) {
         // The new field belongs to the same process as the saved one and differs by its window,
         // 9. A check of the process alone would let the retry through.
         h.world.desktop.addWindow(
             {.number = 9, .ownerPid = InsertionWorld::kChat, .frame = {{150, 150}, {600, 400}}, .title = "Other"});
         h.world.desktop.setFocusedElement(h.world.desktop.addElement(
             {.pid = InsertionWorld::kChat,
              .role = "AXTextArea",
              .frame = platform::Rect{{160, 170}, {500, 40}},
              .windowNumber = 9,
              .value = "",
              .settable = {"AXFocused", "AXValue"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    bool changed = false;
    h.beforeEachPaste = [&] {
      // The exchange lets the change happen on the first attempt and on no later one, so nothing
      // else disturbs the retry.
      if (!std::exchange(changed, true)) c.beforeFirstPaste(h);
    };
    const int64_t changesBefore = h.world.desktop.pasteboard().changeCount();
    h.run("dictated");
    EXPECT_EQ(h.journal, (std::vector<std::string>{"beep insertion_dispatch_failed", "failed insertion_dispatch",
                                                   "last dispatch_failed",
                                                   "recovery-only insertion_dispatch_failed a1"}));
    // The retry is asked for and then given up. The phases restored and completed, which a
    // successful retry logs, must be missing.
    EXPECT_EQ(h.world.diagnostics.messages("[RecordingDestination] stage=target_refresh_retry"),
              (std::vector<std::string>{
                  "[RecordingDestination] stage=target_refresh_retry phase=requested retry=1 id=a1",
                  "[RecordingDestination] stage=target_refresh_retry phase=unavailable retry=1 id=a1"}));
    EXPECT_EQ(h.world.valueOf(h.world.field), "Hi ");
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeV), 0u);
    EXPECT_EQ(h.world.desktop.pasteboard().changeCount(), changesBefore);
    EXPECT_EQ(h.world.desktop.pasteboard().items(), userClipboard());
    EXPECT_TRUE(h.recoverable);
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
    EXPECT_EQ(h.slotChanges, 2);
  }
}

// Each step of the one retry names itself in the line and carries the send
// it belongs to in its metadata, where the event history reads it.
TEST(SavedFieldInsertion, EachRetryPhaseCarriesTheSendItBelongsTo) {
  Harness h;
  // One stolen focus makes the first attempt fail and lets the retry succeed, so the run passes
  // through the phases of a successful retry.
  h.beforeEachPaste = stealFocusBeforePaste(h, 1);
  h.run("dictated");
  const auto phases = h.world.diagnostics.events("[RecordingDestination] stage=target_refresh_retry");
  std::vector<std::string> lines;
  for (const auto& event : phases) {
    lines.push_back(event.message);
    EXPECT_EQ(event.level, DiagnosticLevel::notice);
    // Looks the key up before reading it, so a missing entry shows as an empty string in a failed
    // expectation and does not throw out of the test.
    EXPECT_EQ(event.metadata.count("sendRetry") ? event.metadata.at("sendRetry") : "", "1") << event.message;
    EXPECT_EQ(event.metadata.count("sendPhase") ? event.metadata.at("sendPhase") : "", "paste_ready") << event.message;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[RecordingDestination] stage=target_refresh_retry phase=requested retry=1 id=a1",
                       "[RecordingDestination] stage=target_refresh_retry phase=restored retry=1 id=a1",
                       "[RecordingDestination] stage=target_refresh_retry phase=completed retry=1 id=a1"}));
  EXPECT_EQ(h.world.valueOf(h.world.field), "Hi dictated");
}

// "characters=" counts what the user sees as one character: an accent
// typed as a combining mark, an emoji with its skin tone, a flag.
TEST(SavedFieldInsertion, TheLogCountsCharactersAsTheUserSeesThem) {
  const struct {
    std::string text;
    int characters;
  } cases[] = {
      {"dictated", 8},
      {"Ole\u0301 \U0001F44D\U0001F3FD ok", 8},  // 10 code points
      {"\U0001F1EB\U0001F1F7 oui", 5},              // 6 code points
      {"na\u0303o e\u0301", 5},                     // 7 code points
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The leading space ties the match to a field of exactly this name, and the end of the line
    // closes the number, so 8 cannot pass for 80.
    const std::string count = " characters=" + std::to_string(c.characters);
    {
      Harness pasted;
      pasted.run(c.text);
      // The attempt's identifier in the prefix selects the line of an accepted paste; a refused
      // one has its result there instead.
      const auto inserts = pasted.world.diagnostics.messages("[Insert] id=a1 ");
      ASSERT_EQ(inserts.size(), 1u);
      EXPECT_TRUE(inserts[0].ends_with(count)) << inserts[0];
      // The text arrives with its combining marks and joined symbols intact: counting them as one
      // character must not alter what is pasted.
      EXPECT_EQ(pasted.world.valueOf(pasted.world.field), "Hi " + c.text);
    }
    {
      // The field went to another process: nothing is pasted and the
      // transcript is kept.
      Harness kept;
      kept.world.desktop.updateElement(kept.world.field,
                                       [](ax::ElementDescription& e) { e.pid = InsertionWorld::kOther; });
      kept.run(c.text);
      // The count here is written on another path than that of the paste, so both must count in
      // the same way.
      EXPECT_EQ(kept.world.diagnostics.messages("[TranscriptRecovery] preserved"),
                std::vector<std::string>{"[TranscriptRecovery] preserved" + count +
                                         " reason=saved_destination_restore_failed"});
    }
  }
}

// Called off before it began or while focus was going back to the field:
// nothing is pasted, the clipboard is never written, and the slot is empty.
TEST(SavedFieldInsertion, ACancelledTransactionStagesNothingAndEmptiesTheSlot) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> afterStart;
    std::vector<std::string> journal;
  };
  // The two rows differ in what is reported. Called off before its first step, the transaction
  // says nothing; called off during the restore, it reports the restore as failed, with the beep
  // and the recovery-only ending.
  const std::vector<Case> cases = {
      {"before it began", [](Harness& h) { h.flow.cancelPasteInsertion(); }, {}},
      // The first call into the field's application is the restore's own.
      {"during the restore",
       [](Harness& h) {
         // The observer is called for every accessibility call, so the flag limits it to one
         // cancellation. It is installed from afterStart, when run has finished its own reading of
         // the field, so those calls cannot trigger it.
         h.world.desktop.accessibility().setCallObserver([&h, fired = false](const ax::CallRecord&) mutable {
           if (!std::exchange(fired, true)) h.flow.cancelPasteInsertion();
         });
       },
       {"beep insertion_target_unavailable", "failed insertion_target", "last destination_restore_failed",
        "recovery-only destination_restore_failed a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.afterStart = [&] { c.afterStart(h); };
    const int64_t changesBefore = h.world.desktop.pasteboard().changeCount();
    h.run("dictated");
    // Detached before the checks, which may read the field themselves, and before h, to which it
    // refers, goes away.
    h.world.desktop.accessibility().setCallObserver(nullptr);
    EXPECT_EQ(h.journal, c.journal);
    EXPECT_EQ(h.world.valueOf(h.world.field), "Hi ");
    EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeV), 0u);
    EXPECT_EQ(h.world.desktop.pasteboard().changeCount(), changesBefore);
    EXPECT_TRUE(h.recoverable);
    EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
    EXPECT_EQ(h.slotChanges, 2);
  }
}

// A web composer whose captured send button went away with its page: the
// paste stands, no key is pressed in its place, and the transcript stays.
TEST(SavedFieldInsertion, AWebComposerWhoseCapturedButtonVanishedIsLeftToTheUser) {
  Harness h;
  // The button gets a window of its own in the field's process. Closing window 12 then removes the
  // button and leaves the field and its window as they were.
  h.world.desktop.addWindow(
      {.number = 12, .ownerPid = InsertionWorld::kChat, .frame = {{100, 650}, {200, 40}}, .title = "Toolbar"});
  const auto button = h.world.desktop.addElement({.pid = InsertionWorld::kChat,
                                                  .role = "AXButton",
                                                  .frame = platform::Rect{{110, 655}, {60, 30}},
                                                  .windowNumber = 12,
                                                  .actions = {"AXPress"}});
  // The captured action names the field and the button while both exist; the button is closed
  // after this, so the action is already out of date when the paste starts.
  h.pending = {SubmissionShortcut::returnKey, DestinationSendPresentation::post,
               CapturedWebAction{h.target, button, button, DestinationSendPresentation::post,
                                 DestinationSendPresentation::post}};
  h.world.desktop.closeWindow(12);
  h.run("dictated");
  // The paste is completed and reported as such before the missing button is noticed, so the
  // notice follows "completed" and the progress ends as a confirmed paste, not as a submission.
  EXPECT_EQ(h.journal,
            (std::vector<std::string>{
                "completed words=1", "last inserted_and_submission_requested",
                "notice Text pasted. Use the website\u2019s button to submit; your transcript is still recoverable.",
                "progress paste_confirmed", "update admission: dictation completed"}));
  EXPECT_EQ(h.world.valueOf(h.world.field), "Hi dictated");
  EXPECT_EQ(h.keysPosted(platform::InputEvent::kKeyCodeReturn), 0u);
  EXPECT_TRUE(h.recoverable);
  EXPECT_EQ(h.world.desktop.pasteboard().items(), userClipboard());
  EXPECT_FALSE(h.flow.pasteInsertionTask().has_value());
  // The out-of-date action must leave with the submission, or a later paste would try the vanished
  // button again.
  EXPECT_FALSE(h.flow.pendingSubmission().webAction.has_value());
}

TEST(SavedFieldInsertion, AnOnboardingPracticePasteIsReportedAndSucceedsOnlyInTheParentAppsField) {
  const OnboardingPracticeAttempt normal{"f1", OnboardingPracticeExercise::normal};
  const OnboardingPracticeAttempt whisper{"f2", OnboardingPracticeExercise::whisper};
  struct Case {
    const char* name;
    std::optional<OnboardingPracticeAttempt> practice;
    bool fieldInParent;
    Behaviour host;
    std::vector<std::string> lines;  // "[OnboardingFlow]" lines
    bool succeeded;
  };
  // Success takes both conditions. The second row confirms the paste but in another application,
  // the third is in the parent app but unconfirmed, and both stop at the insertion_settled line.
  const std::vector<Case> cases = {
      {"a confirmed practice paste into the parent app", normal, true, {},
       {"[OnboardingFlow] flow=f1 exercise=normal stage=insertion_settled action=finishTick targetIsElectronParent=true",
        "[OnboardingFlow] flow=f1 exercise=normal stage=onboarding_practice_succeeded nativeInsertion=true"},
       true},
      {"a confirmed practice paste into another application", whisper, false, {},
       {"[OnboardingFlow] flow=f2 exercise=whisper stage=insertion_settled action=finishTick "
        "targetIsElectronParent=false"},
       false},
      {"an unconfirmed practice paste into the parent app", normal, true, {.ignoresPaste = true},
       {"[OnboardingFlow] flow=f1 exercise=normal stage=insertion_settled action=failUnconfirmed "
        "targetIsElectronParent=true"},
       false},
      {"no practice", std::nullopt, true, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.host);
    h.practice = c.practice;
    const int32_t fieldPID = h.world.desktop.accessibility().describe(h.target)->pid;
    // Adding 1000 merely gives an identifier that differs from the field's process.
    h.parentPID = c.fieldInParent ? fieldPID : fieldPID + 1000;
    h.run("dictated");
    EXPECT_EQ(h.world.diagnostics.messages("[OnboardingFlow]"), c.lines);
    // Looks for the exact exercise, so a success reported for the wrong one does not count.
    // Without a practice attempt it looks for "normal", which must be missing.
    const bool told = std::find(h.journal.begin(), h.journal.end(), std::string("practice succeeded ") +
                                    (c.practice && c.practice->exercise == OnboardingPracticeExercise::whisper
                                         ? "whisper"
                                         : "normal")) != h.journal.end();
    EXPECT_EQ(told, c.succeeded);
    // The clean-up forgets the attempt the paste carried, once.
    EXPECT_EQ(h.forgottenPractice, std::vector<std::optional<OnboardingPracticeAttempt>>{c.practice});
  }
}

TEST(SavedFieldInsertion, TheEventHistoryGetsTheFieldsTextAndTheDictatedTextAndTheLogNeither) {
  Harness h;
  // The logging call with an event history of the test's own, for this
  // paste only.
  auto history = std::make_shared<test::FakeEventHistory>();
  test::TempDir folder("rz-insertion-history");
  // Writes its log into the temporary folder and hands out the fake history, so the run's records
  // can be inspected apart from those of the harness.
  Diagnostics withHistory(std::make_shared<PersistentDiagnosticLog>(folder.path() / "logs"),
                          [history] { return history; }, [] { return false; });
  // The shared instance is replaced by a local object, so the previous one has to be put back
  // before this function returns. That happens ahead of the first ASSERT, which could leave early.
  Diagnostics* const previous = &Diagnostics::shared();
  Diagnostics::setSharedForTesting(&withHistory);
  h.run("dictated");
  // The field's earlier text is recorded from this queue. Draining it while the replacement is
  // still installed makes sure the record reaches this history.
  HistoryTextCapture::securityQueue().drain();
  Diagnostics::setSharedForTesting(previous);

  ASSERT_EQ(h.world.valueOf(h.world.field), "Hi dictated");
  std::vector<std::pair<HistoryTextKind, std::string>> texts;
  for (const auto& record : history->texts()) {
    EXPECT_EQ(record.source.category, "TextContent");
    EXPECT_EQ(record.source.metadata.at("phase"), "insertion");
    texts.emplace_back(record.values.kind, record.values.text);
  }
  // The field as it was (its gate runs on a queue of its own, so it may
  // arrive second) and what was dictated into it, as spoken.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::pair<HistoryTextKind, std::string>>{{HistoryTextKind::insertion, "dictated"},
                                                                         {HistoryTextKind::editor, "Hi "}}));
  // Without an entry the loop below would pass while checking nothing.
  ASSERT_FALSE(history->appended().empty());
  for (const auto& record : history->appended()) {
    EXPECT_EQ(record.message.find("dictated"), std::string::npos) << record.message;
    // Metadata is searched as well as the message, because dictated text placed in a field would
    // be kept just the same.
    for (const auto& [key, value] : record.metadata) EXPECT_EQ(value.find("dictated"), std::string::npos) << key;
  }
}

TEST(SavedFieldInsertion, AWebComposersSendLetsGoOfTheTranscriptOnlyWhenSeen) {
  using R = WebActionSubmissionResult;
  using P = CompletionProgressOutcome;
  const std::string unconfirmed =
      "Submission was requested but could not be confirmed. Check the website before trying again.";
  const std::string useButton =
      "Text pasted. Use the website\u2019s button to submit; your transcript is still recoverable.";
  // The first member is true for the two observed results alone. An unconfirmed dispatch counts as
  // submission progress but warns before another try, while results without a dispatch tell the
  // user to use the website's button. A cancellation is the exception there: it gives no notice.
  const std::vector<std::pair<R, WebSendConsequence>> table = {
      {R::observedCleared, {true, std::nullopt, P::submissionDispatched}},
      {R::observedDismissed, {true, std::nullopt, P::submissionDispatched}},
      {R::shortcutDispatched, {false, std::nullopt, P::submissionDispatched}},
      {R::dispatchedUnconfirmed, {false, unconfirmed, P::submissionDispatched}},
      {R::cancelled, {false, std::nullopt, P::pasteConfirmed}},
      {R::unavailable, {false, useButton, P::pasteConfirmed}},
      {R::ownershipChanged, {false, useButton, P::pasteConfirmed}},
      {R::disabled, {false, useButton, P::pasteConfirmed}},
      {R::unsupported, {false, useButton, P::pasteConfirmed}},
      {R::supportReadFailed, {false, useButton, P::pasteConfirmed}},
      {R::pressFailed, {false, useButton, P::pasteConfirmed}},
  };
  for (const auto& [result, consequence] : table) {
    // The mapping is checked directly, without a harness, since the result is all it is given.
    EXPECT_EQ(webSendConsequence(result), consequence) << rawText(result);
  }
}

}  // namespace
}  // namespace rz
