// The paste as the insertion transaction runs it: paste, wait until the
// field shows it (or the wait gives up), give the clipboard back, and only
// then the send key. Hosts here read the pasteboard late or never, re-case,
// show only the caret, and the user copies or switches away meanwhile; in
// every path the user's clipboard must come back byte for byte, or a newer
// copy of theirs must survive.

#include <gtest/gtest.h>

#include "insertion/Submission.h"
#include "insertion/TextInserter.h"
#include "insertion/insertion_world.h"

namespace rz {
namespace {

using platform::PasteboardItem;
using platform::PasteboardRepresentation;
using test::InsertionWorld;
using namespace std::chrono_literals;
namespace ax = platform::ax;
using Behaviour = ax::ElementBehaviour;

// The length is given because the first byte is zero: built from the literal alone, the string
// would stop there and be empty, and the byte-for-byte comparison would prove nothing.
const std::string kBinary("\x00\x01\xFE\xFF", 4);

// The user's clipboard: a custom binary type, plain text, and a UTF-16 type
// the copying application only promised.
std::vector<PasteboardItem> userClipboard() {
  // All three types belong to one item. The nullopt marks the type that has no bytes yet, while
  // the plain text beside it holds the same word that type is later expected to carry.
  return {PasteboardItem(std::vector<PasteboardRepresentation>{{"com.example.binary", kBinary},
                                                               {platform::kPlainTextType, "mine"},
                                                               {"public.utf16-external-plain-text", std::nullopt}})};
}
// The same clipboard as it comes back: the promised type now has its bytes.
std::vector<PasteboardItem> userClipboardRestored() {
  // The explicit 10 keeps the embedded zero bytes: two leading bytes, then the four letters of
  // "mine" at two bytes each, 2 + 4 * 2 = 10.
  return {PasteboardItem(std::vector<PasteboardRepresentation>{
      {"com.example.binary", kBinary},
      {platform::kPlainTextType, "mine"},
      {"public.utf16-external-plain-text", std::string("\xFF\xFEm\0i\0n\0e\0", 10)}})};
}

// Runs a step of its own right after the transcript is staged, and may run
// another once the staging has taken its change count (before the next
// look at it, as a restore makes).
class ScriptedPasteboard final : public PasteboardAccess {
 public:
  // Wraps the pasteboard the desktop already uses, so the hooks act between two calls of the code
  // under test while the simulated pasteboard below still holds the data. An empty hook means no
  // step at that point.
  ScriptedPasteboard(std::shared_ptr<PasteboardAccess> inner, std::function<void()> afterStaging,
                     std::function<void()> afterStagedChangeCount = nullptr)
      : inner_(std::move(inner)),
        afterStaging_(std::move(afterStaging)),
        afterStagedChangeCount_(std::move(afterStagedChangeCount)) {}
  int64_t changeCount() const override {
    // Counting starts only once setString has run, so earlier looks do not use up the trigger. The
    // first look after staging finds the counter at 0 and passes through; the second finds 1 and
    // runs the hook.
    if (staged_ && countsSinceStaging_++ == 1 && afterStagedChangeCount_) {
      // The exchange empties the member before the hook is called, so it runs once at most.
      std::exchange(afterStagedChangeCount_, nullptr)();
    }
    // Read after the hook, so a copy made by the hook already shows in the count this same call
    // returns.
    return inner_->changeCount();
  }
  std::optional<std::vector<PasteboardItem>> pasteboardItems() const override { return inner_->pasteboardItems(); }
  int64_t clearContents() override { return inner_->clearContents(); }
  // The transcript is written first and the hook runs before the caller gets control back. The
  // caller still gets the result of its own write, even if the hook has replaced the contents by
  // then.
  bool setString(const std::string& text, const std::string& type) override {
    const bool written = inner_->setString(text, type);
    staged_ = true;
    // One shot as well: a later setString on the same wrapper does not run the step again.
    if (afterStaging_) std::exchange(afterStaging_, nullptr)();
    return written;
  }
  // Goes straight through like clearContents, without setting staged_, so writing whole items
  // never starts a scripted step.
  bool writeObjects(const std::vector<PasteboardItem>& items) override { return inner_->writeObjects(items); }

 private:
  std::shared_ptr<PasteboardAccess> inner_;
  std::function<void()> afterStaging_;
  // Mutable, like the counter below, because the hook is fired from changeCount, which is const.
  mutable std::function<void()> afterStagedChangeCount_;
  bool staged_ = false;
  mutable int countsSinceStaging_ = 0;
};

// The optionals tell how far a run got. Without a pasteboard transaction all three stay empty;
// after a wait that timed out, wait and restoration are set but send is not.
struct FlowOutcome {
  TextInsertionDispatch dispatch;
  std::optional<SubmissionTargetResolver::WaitReport> wait;
  std::optional<PasteboardRestoration> restoration;
  std::optional<KeyboardSubmitter::DispatchResult> send;
};

// The transaction's order: paste, paste-ready wait, restore, send key.
class PasteDriver {
 public:
  // Keeps a reference to the world, so the world must outlive the driver. The desktop is the
  // driver's own object, and tests may swap its pasteboard before they call run.
  explicit PasteDriver(InsertionWorld& world) : world_(world), desktop_(world.facilities()) {}
  InsertionDesktop& desktop() { return desktop_; }

  // Runs one attempt to its end in simulated time. Without a send shortcut it stops after the
  // restore, which is how the tests that look only at the paste use it.
  FlowOutcome run(const std::string& text, std::optional<KeyboardSubmitter::Shortcut> send = std::nullopt) {
    auto& ax = world_.desktop.accessibility();
    // The value and the selection must be taken before the insert. They are the baseline the wait
    // compares with, and a snapshot taken later could already contain the pasted text.
    const auto before = AccessibilitySupport::textValueSnapshot(ax, world_.field);
    const auto selection = ax::rangeValue(ax.copyAttributeValue(world_.field, "AXSelectedTextRange"));
    FlowOutcome outcome;
    outcome.dispatch = TextInserter::insert(desktop_, text, world_.field, "p1", false, std::nullopt);
    auto transaction = outcome.dispatch.pasteboardTransaction;
    // No transaction means that nothing was posted, so there is nothing to wait for and nothing
    // left to restore here; a refusal after staging has dealt with the clipboard inside insert.
    if (!transaction) return outcome;
    bool ended = false;
    SubmissionTargetResolver::waitForCondition(
        desktop_, SubmissionWaitPhase::pasteReady,
        {world_.field, InsertionWorld::kChat, AccessibilitySupport::owningWindowIdentity(ax, world_.field), before,
         selection, text},
        outcome.dispatch.result.dispatchedAt, "p1", [&](SubmissionTargetResolver::WaitReport report) {
          // The restore comes before the decision is looked at, so a wait that timed out gives the
          // clipboard back too. It also comes before the send key, which is the order the tests
          // rely on.
          outcome.restoration = transaction->restoreIfOwned();
          // A timed-out paste must not be followed by Return: the host may still read the
          // pasteboard later and would then get the user's own text.
          if (send && report.decision == SubmissionWaitDecision::readyToSubmit) {
            outcome.send = KeyboardSubmitter::submit(desktop_, *send, world_.field, "p1", "initial");
          }
          // Moved last because the decision is still read from the report above.
          outcome.wait = std::move(report);
          ended = true;
        });
    // Steps of 1 ms, 2000 at most, let two simulated seconds pass and stop right after the wait
    // has ended. A host that reads after 1800 ms therefore reads in the caller's later advance,
    // when the restore is already done.
    for (int i = 0; i < 2000 && !ended; ++i) world_.advance(1ms);
    return outcome;
  }

 private:
  InsertionWorld& world_;
  InsertionDesktop desktop_;
};

// Counts key presses, not events: a press and its release are two journal entries, but only the
// keyDown is counted. Journal fields are text, so the code is turned into a string for the
// comparison.
std::size_t keysPosted(InsertionWorld& world, uint16_t keyCode) {
  std::size_t count = 0;
  for (const auto& event : world.desktop.journal().entries("eventPosted")) {
    if (event.field("type") == "keyDown" && event.field("keyCode") == std::to_string(keyCode)) ++count;
  }
  return count;
}

TEST(PasteFlow, TheUsersClipboardComesBackInEveryPath) {
  struct Case {
    const char* name;
    Behaviour host;
    std::function<void(InsertionWorld&, PasteDriver&)> script;
    std::optional<SubmissionWaitDecision> decision;  // none: nothing was posted
    std::optional<PasteboardRestoration> restoration;
    std::string fieldAfter;  // at the end, once every late read is done
    bool userCopyWins = false;
    // The user's usual clipboard unless a row names its own, as the last one does with an empty
    // list.
    std::vector<PasteboardItem> clipboard = userClipboard();
  };
  const std::vector<PasteboardItem> newer = {PasteboardItem{platform::kPlainTextType, "copied meanwhile"}};
  // The field starts as "Hi ", so a paste that arrives in time gives "Hi dictated", one that is
  // never read leaves "Hi ", and one read after the restore gives "Hi mine". A row with no
  // decision also has no restoration, because the transaction never reaches the driver.
  const std::vector<Case> cases = {
      {"confirmed paste", {}, {}, SubmissionWaitDecision::readyToSubmit, PasteboardRestoration::restored,
       "Hi dictated"},
      {"a host that reads late, inside the wait", {.pasteReadDelay = 300ms}, {},
       SubmissionWaitDecision::readyToSubmit, PasteboardRestoration::restored, "Hi dictated"},
      // The restore cannot know the host will still read; it reads the
      // user's own text then, which is why nothing may be sent after it.
      {"a host that reads after the wait gave up", {.pasteReadDelay = 1800ms}, {}, SubmissionWaitDecision::timedOut,
       PasteboardRestoration::restored, "Hi mine"},
      {"a host that never reads", {.ignoresPaste = true}, {}, SubmissionWaitDecision::timedOut,
       PasteboardRestoration::restored, "Hi "},
      {"the user copies during the wait",
       {.ignoresPaste = true},
       [&](InsertionWorld& w, PasteDriver&) { w.desktop.pasteboard().copyAfter(200ms, newer); },
       SubmissionWaitDecision::timedOut,
       PasteboardRestoration::preservedNewerClipboard,
       "Hi ",
       true},
      {"focus lost after staging",
       {},
       [](InsertionWorld& w, PasteDriver& d) {
         // The current pasteboard is passed in as the inner one before the member is overwritten,
         // so the wrapper does not end up wrapping itself. The focus moves once the transcript is
         // written, between staging and dispatch.
         d.desktop().pasteboard = std::make_shared<ScriptedPasteboard>(
             d.desktop().pasteboard, [&w] { w.desktop.setFrontmost(InsertionWorld::kOther); });
       },
       std::nullopt, std::nullopt, "Hi "},
      {"the target process changed after staging",
       {},
       [](InsertionWorld& w, PasteDriver& d) {
         // Here the same element is focused again after its pid has changed, so the check before
         // dispatch has to notice the new owner and not merely that the field is focused.
         d.desktop().pasteboard = std::make_shared<ScriptedPasteboard>(d.desktop().pasteboard, [&w] {
           w.desktop.updateElement(w.field, [](ax::ElementDescription& e) { e.pid = InsertionWorld::kOther; });
           w.desktop.setFocusedElement(w.field);
         });
       },
       std::nullopt, std::nullopt, "Hi "},
      {"the transcript cannot be staged", {}, [](InsertionWorld& w, PasteDriver&) { w.desktop.pasteboard().failWrites(1); },
       std::nullopt, std::nullopt, "Hi "},
      {"the first write-back fails", {.pasteReadDelay = 100ms},
       [](InsertionWorld& w, PasteDriver&) {
         // The failure is armed at 150 ms and not at once, because an immediate one would hit the
         // staging write, as in the row above. The expected result is still restored, so a single
         // failed write must be tried again.
         w.desktop.timeline().add({150ms, [](platform::SimulatedDesktop& d) { d.pasteboard().failWrites(1); }});
         w.desktop.timeline().start();
       },
       SubmissionWaitDecision::readyToSubmit, PasteboardRestoration::restored, "Hi dictated"},
      {"an empty clipboard", {}, {}, SubmissionWaitDecision::readyToSubmit, PasteboardRestoration::restored,
       "Hi dictated", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each row, so the journal, the clock and the pasteboard carry nothing over
    // from the row before.
    InsertionWorld world(c.host);
    world.desktop.pasteboard().setItems(c.clipboard);
    PasteDriver driver(world);
    // Runs after the driver exists, since a script may replace the driver's pasteboard. Rows with
    // {} hold an empty function, and calling one would throw.
    if (c.script) c.script(world, driver);

    // Return is asked for in every row, so a missing send key comes from how the paste ended and
    // not from a missing request.
    const auto outcome = driver.run("dictated", KeyboardSubmitter::Shortcut::returnKey);
    world.advance(2s);  // every late read and timer has happened

    // Comparing optionals keeps "no wait took place" apart from "the wait timed out".
    EXPECT_EQ(outcome.wait ? std::optional(outcome.wait->decision) : std::nullopt, c.decision);
    EXPECT_EQ(outcome.restoration, c.restoration);
    // A transaction is handed out exactly when Command-V was posted; the next line checks the same
    // rule against the journal.
    EXPECT_EQ(outcome.dispatch.pasteboardTransaction != nullptr, c.decision.has_value());
    EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeV), c.decision ? 1u : 0u);
    // Return follows only a confirmed paste, and only after the restore.
    EXPECT_EQ(outcome.send.has_value(), c.decision == SubmissionWaitDecision::readyToSubmit);
    EXPECT_EQ(world.valueOf(world.field), c.fieldAfter);
    // Three outcomes: the newer copy if the user made one, nothing if the clipboard was empty,
    // otherwise the original with its promise filled in. The filled form is expected even where
    // staging failed, because the clipboard was written back from the snapshot.
    const auto expected = c.userCopyWins ? newer
                          : c.clipboard.empty() ? std::vector<PasteboardItem>{}
                                                : userClipboardRestored();
    EXPECT_EQ(world.desktop.pasteboard().items(), expected);
  }
}

TEST(PasteFlow, AFailedPasteSaysWhyAndWhatBecameOfTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(InsertionWorld&, PasteDriver&)> script;
    std::string route;
    // Compared as a prefix, so further fields may follow it in the message.
    std::string line;  // the failure's log line starts with it
  };
  const std::vector<Case> cases = {
      {"target in the background", [](InsertionWorld& w, PasteDriver&) { w.desktop.setFrontmost(InsertionWorld::kOther); },
       "target_not_system_focused",
       "[PasteDispatch] id=p1 eventsPosted=false reason=target_not_system_focused stage=before_clipboard targetPID=501"},
      {"no event source", [](InsertionWorld& w, PasteDriver&) { w.desktop.events().setCreationAvailable(false); },
       "event_creation_failed",
       "[PasteDispatch] id=p1 eventsPosted=false route=frontmost_hid reason=event_creation_failed"},
      {"a promised type", [](InsertionWorld& w, PasteDriver&) {
         // The only type is a promise, with no plain text beside it as in userClipboard. It cannot
         // be captured for a later restore, so the paste is expected to be refused.
         w.desktop.pasteboard().setItems({PasteboardItem(std::vector<PasteboardRepresentation>{{"com.example.lazy", std::nullopt}})});
       },
       "clipboard_unavailable", "[PasteboardStage] id=p1 staged=false reason=snapshot_or_stage_failed"},
      {"focus lost after staging",
       [](InsertionWorld& w, PasteDriver& d) {
         // The same loss of focus as in the first row, but after the transcript was written: the
         // line must now say after_clipboard and also report what the restore achieved.
         d.desktop().pasteboard = std::make_shared<ScriptedPasteboard>(
             d.desktop().pasteboard, [&w] { w.desktop.setFrontmost(InsertionWorld::kOther); });
       },
       "target_not_system_focused",
       "[PasteDispatch] id=p1 eventsPosted=false reason=target_not_system_focused stage=after_clipboard "
       "restoration=restored targetPID=501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(userClipboard());
    PasteDriver driver(world);
    // Called without a check because each row here has a script.
    c.script(world, driver);
    const auto outcome = driver.run("dictated");
    EXPECT_EQ(outcome.dispatch.result.method, TextInsertionMethod::failed);
    EXPECT_EQ(outcome.dispatch.result.dispatchRoute, c.route);
    EXPECT_EQ(outcome.dispatch.result.diagnosticDescription(), "failed");
    bool found = false;
    // One matching line is enough, as an attempt may log several lines that start with "[Paste".
    for (const auto& line : world.diagnostics.messages("[Paste")) found = found || line.starts_with(c.line);
    EXPECT_TRUE(found) << c.line;
    // The watcher runs for every attempt, and is gone afterwards.
    world.advance(2s);
    EXPECT_EQ(world.diagnostics.events("[SendObservation] id=p1").size(), 1u);
    EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), 0u);
  }
}

TEST(PasteFlow, BadInputIsRefusedOrReportedAndTheClipboardSurvives) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(ax::ElementDescription&)> field;  // how the field misbehaves
    std::optional<std::string> refusal;                  // none: pasted
    std::optional<SubmissionWaitDecision> decision;
    // In this table only verifiedInsertion goes with readyToSubmit. A caret that moved while the
    // value could not be read as text is not enough, and the wait times out.
    std::optional<SubmissionContentEvidence> evidence;
  };
  // Two literals are split before a "b" because that letter is a hex digit: written in one piece,
  // it would be taken into the escape in front of it.
  const std::vector<Case> cases = {
      {"a lone surrogate in the transcript", "a\xED\xA0\x80" "b", {}, "clipboard_unavailable", std::nullopt,
       std::nullopt},
      {"a transcript cut inside a character", "caf\xC3", {}, "clipboard_unavailable", std::nullopt, std::nullopt},
      {"control characters are pasted as they are", "a\x01" "b\tc", {}, std::nullopt,
       SubmissionWaitDecision::readyToSubmit, SubmissionContentEvidence::verifiedInsertion},
      {"a value of the wrong type", "dictated",
       [](ax::ElementDescription& d) { d.attributes["AXValue"] = int64_t{5}; }, std::nullopt,
       SubmissionWaitDecision::timedOut, SubmissionContentEvidence::caretAdvanced},
      {"a selection outside the value", "dictated",
       [](ax::ElementDescription& d) { d.selectedTextRange = ax::TextRange{50, 4}; }, std::nullopt,
       SubmissionWaitDecision::timedOut, SubmissionContentEvidence::mismatch},
      {"a destroyed field", "dictated", [](ax::ElementDescription& d) { d.errors["*"] = ax::kInvalidUIElement; },
       "target_not_system_focused", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    // The field is changed before run takes its baseline, so the insert and the wait both see the
    // misbehaving field from the start.
    if (c.field) world.desktop.updateElement(world.field, c.field);
    world.desktop.pasteboard().setItems(userClipboard());
    // Taken after setItems, so the test's own setup does not count as a change.
    const auto changeCount = world.desktop.pasteboard().changeCount();
    PasteDriver driver(world);
    const auto outcome = driver.run(c.text);
    world.advance(2s);
    if (c.refusal) {
      EXPECT_EQ(outcome.dispatch.result.dispatchRoute, c.refusal);
      EXPECT_EQ(world.desktop.pasteboard().changeCount(), changeCount);  // never touched
      // Compared with the original, whose promised type still has no bytes: a refusal at this
      // point has written nothing back.
      EXPECT_EQ(world.desktop.pasteboard().items(), userClipboard());
      EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeV), 0u);
      continue;
    }
    // An assert, because the lines below look inside the optional.
    ASSERT_TRUE(outcome.wait);
    EXPECT_EQ(outcome.wait->decision, c.decision);
    EXPECT_EQ(outcome.wait->resolution.evidence, c.evidence);
    EXPECT_EQ(outcome.restoration, PasteboardRestoration::restored);
    EXPECT_EQ(world.desktop.pasteboard().items(), userClipboardRestored());
  }
}

TEST(PasteFlow, FocusLostAfterStagingGivesTheClipboardBackAtOnceOrLeavesANewerCopy) {
  // The field loses the keyboard right after the transcript was staged; what
  // happens to the pasteboard meanwhile decides what comes back, and the
  // line says which.
  struct Case {
    const char* name;
    std::function<void(InsertionWorld&)> meanwhile;  // after the staging took its change count
    std::string restoration;
    std::function<std::vector<PasteboardItem>()> clipboardAfter;
  };
  const std::vector<PasteboardItem> newer = {PasteboardItem{platform::kPlainTextType, "copied meanwhile"}};
  // A restore gets two attempts. With failWrites(1) the second succeeds; with failWrites(2) both
  // are used up, and the pasteboard ends empty, holding neither the transcript nor the user's
  // data.
  const std::vector<Case> cases = {
      {"nothing else happened", [](InsertionWorld&) {}, "restored", userClipboardRestored},
      {"the user copied something newer",
       [&](InsertionWorld& w) { w.desktop.pasteboard().setItems(newer); }, "preserved_newer_clipboard",
       [&] { return newer; }},
      {"the first write-back fails", [](InsertionWorld& w) { w.desktop.pasteboard().failWrites(1); }, "restored",
       userClipboardRestored},
      {"both write-backs fail", [](InsertionWorld& w) { w.desktop.pasteboard().failWrites(2); }, "restore_failed",
       [] { return std::vector<PasteboardItem>{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    world.desktop.pasteboard().setItems(userClipboard());
    PasteDriver driver(world);
    // The first hook takes the focus away right after the write, so dispatch must refuse. The
    // second waits for the next look at the change count after staging recorded it; a copy made
    // any earlier would make the staging itself fail, as the next test shows.
    driver.desktop().pasteboard = std::make_shared<ScriptedPasteboard>(
        driver.desktop().pasteboard, [&] { world.desktop.setFrontmost(InsertionWorld::kOther); },
        [&] { c.meanwhile(world); });
    const auto outcome = driver.run("dictated", KeyboardSubmitter::Shortcut::returnKey);
    world.advance(2s);

    EXPECT_EQ(outcome.dispatch.result.method, TextInsertionMethod::failed);
    EXPECT_EQ(outcome.dispatch.result.dispatchRoute, "target_not_system_focused");
    // The restore has already happened inside insert, so no transaction is left and run returns
    // before the wait.
    EXPECT_FALSE(outcome.dispatch.pasteboardTransaction);
    EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeV), 0u);
    EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeReturn), 0u);
    EXPECT_EQ(world.desktop.pasteboard().items(), c.clipboardAfter());
    const auto lines = world.diagnostics.events("[PasteDispatch] id=p1 eventsPosted=false");
    // Exactly one line per failed attempt, and the assert guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, DiagnosticLevel::warning);
    // The space at the end closes the value, so a longer word that merely begins the same way
    // would not match.
    EXPECT_TRUE(lines[0].message.starts_with(
        "[PasteDispatch] id=p1 eventsPosted=false reason=target_not_system_focused stage=after_clipboard "
        "restoration=" + c.restoration + " "))
        << lines[0].message;
  }
}

TEST(PasteFlow, ACopyByAnotherPartyWhileTheTranscriptIsStagedIsNeitherPastedNorOverwritten) {
  // Another application writes the pasteboard between the transcript's write
  // and the staging's look at the change count: the pasteboard then holds
  // their copy, not the transcript, so Command-V would paste the wrong text
  // and a later write-back would destroy a copy newer than the user's.
  const std::vector<PasteboardItem> theirs = {PasteboardItem{platform::kPlainTextType, "copied meanwhile"}};
  InsertionWorld world;
  world.desktop.pasteboard().setItems(userClipboard());
  PasteDriver driver(world);
  // The copy runs inside setString, before staging first looks at the change count, and setString
  // still reports success. The return value alone therefore cannot show that the transcript is
  // gone.
  driver.desktop().pasteboard = std::make_shared<ScriptedPasteboard>(
      driver.desktop().pasteboard, [&] { world.desktop.pasteboard().setItems(theirs); });
  const auto outcome = driver.run("dictated", KeyboardSubmitter::Shortcut::returnKey);
  world.advance(2s);

  EXPECT_EQ(outcome.dispatch.result.method, TextInsertionMethod::failed);
  EXPECT_EQ(outcome.dispatch.result.dispatchRoute, "clipboard_unavailable");
  EXPECT_FALSE(outcome.dispatch.pasteboardTransaction);
  EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeV), 0u);
  EXPECT_EQ(keysPosted(world, platform::InputEvent::kKeyCodeReturn), 0u);
  EXPECT_EQ(world.valueOf(world.field), "Hi ");
  // Their copy stays and the user's earlier clipboard is not written back over it, since theirs is
  // the newest.
  EXPECT_EQ(world.desktop.pasteboard().items(), theirs);
  EXPECT_EQ(world.diagnostics.messages("[PasteboardStage] id=p1"),
            std::vector<std::string>{"[PasteboardStage] id=p1 staged=false reason=snapshot_or_stage_failed"});
  const auto why = world.diagnostics.events("[PasteboardWriteBack]");
  ASSERT_EQ(why.size(), 1u);
  // The reason separates this from a write that failed: the transcript was written, but the
  // pasteboard had moved on before staging could confirm it.
  EXPECT_EQ(why[0].message,
            "[PasteboardWriteBack] purpose=stage items=1 written=false reason=newer_clipboard");
  EXPECT_EQ(why[0].level, DiagnosticLevel::warning);
}

TEST(PasteFlow, APostedPasteIsCommandVWithNoTagFromTheHIDState) {
  InsertionWorld world;
  PasteDriver driver(world);
  const auto outcome = driver.run("dictated");
  EXPECT_EQ(outcome.dispatch.result.method, TextInsertionMethod::paste);
  EXPECT_EQ(outcome.dispatch.result.dispatchRoute, "frontmost_hid");
  EXPECT_EQ(outcome.dispatch.result.diagnosticDescription(), "Command-V");
  // Each event becomes one string in posting order, so a single comparison checks the fields, the
  // order and that no further event, such as a separate Command key press, was posted.
  std::vector<std::string> keys;
  for (const auto& e : world.desktop.journal().entries("eventPosted")) {
    keys.push_back(e.field("type") + " " + e.field("keyCode") + " " + e.field("flags") + " " + e.field("sourceState") +
                   " " + e.field("userData"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"keyDown 9 command hid_system 0", "keyUp 9 command hid_system 0"}));
  EXPECT_EQ(world.diagnostics.messages("[PasteDispatch]"),
            std::vector<std::string>{"[PasteDispatch] id=p1 eventsPosted=true route=frontmost_hid "
                                     "focusBeforeStaging=system_focus focusBeforeDispatch=system_focus targetPID=501"});
  // No clipboard was set in this test, hence zero previous items and bytes; "dictated" has 8
  // characters.
  EXPECT_EQ(world.diagnostics.messages("[PasteboardStage]"),
            std::vector<std::string>{"[PasteboardStage] id=p1 staged=true characters=8 previousItems=0 previousBytes=0 "
                                     "synthesizedTypes=0 changeCount=1"});
}

}  // namespace
}  // namespace rz
