// Deciding when the field is ready for the send key, the send key itself,
// and what the field shows afterwards; the pure rules as tables.

#include "insertion/Submission.h"

#include <gtest/gtest.h>

#include "insertion/AccessibilityObservers.h"
#include "insertion/TextInserter.h"
#include "insertion/insertion_world.h"
#include "reporting/SendTraces.h"

namespace rz {
namespace {

using test::InsertionWorld;
using namespace std::chrono_literals;
namespace ax = platform::ax;
using Behaviour = ax::ElementBehaviour;
using D = SubmissionWaitDecision;
using E = SubmissionContentEvidence;
using P = SubmissionWaitPhase;

// Works on its own copy and returns it, so a case can be written as a base observation plus the
// one thing that differs, and the base stays as it was for the next case.
template <typename T, typename Change>
T changed(T value, Change change) {
  change(value);
  return value;
}

// ---------------------------------------------------------------------------
// Pure rules

TEST(SubmissionConditionPolicy, DecidesFromOneProbeAndHowLongItsEvidenceHeld) {
  // The rule under test takes its times as plain numbers, with no clock behind them, so each limit
  // can be tried one millisecond to either side.
  struct Case {
    const char* name;
    P phase;
    SubmissionObservation o;
    int64_t elapsed;
    // How long the present evidence has held, which is separate from the time since the wait
    // began. Text first seen cleared at 31 ms has held for 49 ms at 80 ms, and still has to wait.
    int64_t stable;
    D expected;
  };
  // The base for the cases: the transcript verified in a field whose application, focus and window
  // all match. The flags are set by position, so a field added in the middle of the observation
  // would shift them without an error.
  const SubmissionObservation owned{E::verifiedInsertion, true, true, true, true, false, false};
  // A field that has vanished changes three things together: no current element, nothing to read
  // and the original destroyed. The application, focus and window flags stay on, so that the cases
  // below measure only the missing field.
  const auto gone = changed(owned, [](SubmissionObservation& o) {
    o.hasCurrentElement = false;
    o.evidence = E::unavailable;
    o.originalTargetDestroyed = true;
  });
  // The limits come in pairs. Evidence that could be passing must hold for 50 ms: re-cased text
  // before the key, a cleared field after it. Text that stays is called still present at 500 ms,
  // not 499. A field that is gone counts as sent at 750 ms, not 749. A different window is unsafe
  // while there is a field to judge, but with the field gone it only prolongs the wait, even at
  // 900 ms.
  const std::vector<Case> cases = {
      {"verified text is ready at once", P::pasteReady, owned, 0, 0, D::readyToSubmit},
      {"another application in front", P::pasteReady, changed(owned, [](SubmissionObservation& o) { o.frontmostMatchesOriginalProcess = false; }),
       0, 0, D::unsafeOwnership},
      {"focus in another process", P::pasteReady, changed(owned, [](SubmissionObservation& o) { o.sameProcessOwnsSystemFocus = false; }), 0, 0,
       D::unsafeOwnership},
      {"another window", P::returnOutcome, changed(owned, [](SubmissionObservation& o) { o.sameWindow = false; }), 900, 900, D::unsafeOwnership},
      {"re-cased text, not yet stable", P::pasteReady, changed(owned, [](SubmissionObservation& o) { o.evidence = E::hostTransformed; }), 49, 49,
       D::continueWaiting},
      {"re-cased text, stable", P::pasteReady, changed(owned, [](SubmissionObservation& o) { o.evidence = E::hostTransformed; }), 50, 50,
       D::readyToSubmit},
      {"caret only never confirms a paste", P::pasteReady, changed(owned, [](SubmissionObservation& o) { o.evidence = E::caretAdvanced; }), 1400,
       1400, D::continueWaiting},
      {"no field before the paste shows", P::pasteReady, gone, 1000, 1000, D::continueWaiting},
      {"text still there before 500 ms", P::returnOutcome, owned, 499, 499, D::continueWaiting},
      {"text still there at 500 ms", P::returnOutcome, owned, 500, 50, D::messageStillPresent},
      {"cleared, just seen", P::returnOutcome, changed(owned, [](SubmissionObservation& o) { o.evidence = E::mismatch; }), 80, 49,
       D::continueWaiting},
      {"cleared for 50 ms", P::retryOutcome, changed(owned, [](SubmissionObservation& o) { o.evidence = E::mismatch; }), 80, 50,
       D::messageChangedOrCleared},
      {"unreadable composer back at its old caret", P::returnOutcome,
       changed(owned, [](SubmissionObservation& o) {
         // A composer that cannot be read gives no evidence by itself and would wait on, as the
         // next case does at 1400 ms. The caret back at its old place is what lets it count as
         // cleared, again after 50 ms.
         o.evidence = E::unavailable;
         o.restoredUnreadableComposerBaseline = true;
       }),
       60, 50, D::messageChangedOrCleared},
      {"unreadable composer elsewhere", P::returnOutcome, changed(owned, [](SubmissionObservation& o) { o.evidence = E::unavailable; }), 1400,
       1400, D::continueWaiting},
      {"replaced field gone for 749 ms", P::returnOutcome, gone, 749, 749, D::continueWaiting},
      {"replaced field gone for 750 ms", P::returnOutcome, gone, 750, 750, D::messageChangedOrCleared},
      {"field gone but focus left the window", P::returnOutcome, changed(gone, [](SubmissionObservation& o) { o.sameWindow = false; }), 900, 900, D::continueWaiting},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SubmissionConditionPolicy::decision(c.phase, c.o, c.elapsed, c.stable), c.expected) << c.name;
  }
}

// Two questions are asked of each bundle identifier: whether it belongs to the supported set, and
// whether its command text is kept. The seven members of the set answer yes to both, Alacritty
// only to the second, and a missing identifier to neither.
TEST(TerminalSubmissionPolicy, KnowsTheTerminalsAndAlacrittyKeepsTextOnly) {
  struct Case {
    std::optional<std::string> bundle;
    bool terminal;
    bool preserves;
  };
  const std::vector<Case> cases = {
      {"co.zeit.hyper", true, true},          {"com.apple.Terminal", true, true},
      {"com.github.wez.wezterm", true, true}, {"com.googlecode.iterm2", true, true},
      {"com.mitchellh.ghostty", true, true},  {"dev.warp.Warp-Stable", true, true},
      {"net.kovidgoyal.kitty", true, true},   {"org.alacritty", false, true},
      {"com.example.chat", false, false},     {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const auto name = c.bundle.value_or("(none)");
    // The bundle is tested before it is dereferenced, as the last row has none.
    EXPECT_EQ(c.bundle && TerminalSubmissionPolicy::supportedBundleIdentifiers().contains(*c.bundle), c.terminal)
        << name;
    EXPECT_EQ(TerminalSubmissionPolicy::preservesCommandText(c.bundle), c.preserves) << name;
  }
  // The rows above can only show that the listed terminals are known. The size makes the test fail
  // when another is added to the set without a row here.
  EXPECT_EQ(TerminalSubmissionPolicy::supportedBundleIdentifiers().size(), 7u);
}

// Focus is accepted by a named route or not at all. The snapshot alone settles ordinary focus,
// while the search window and the autocomplete evidence are passed as callbacks, so the test can
// also see whether the evidence was asked for.
TEST(TextInserter, AcceptsFocusOnlyByItsRoutes) {
  using Snapshot = AccessibilitySupport::FocusSnapshot;
  using R = FocusRelationship;
  struct Case {
    const char* name;
    Snapshot snapshot;
    bool allowsLinked;
    bool searchWindowCaptured;
    // Handed over through a callback, unlike searchWindowCaptured. Both must be true for the
    // system search to be accepted.
    bool searchOwnsCapturedWindow;
    bool autocompleteConfirms;
    std::optional<std::string> route;
  };
  // The target, the front application and the system focus all belong to process 501. The cases
  // then move one of them to 600 or remove it, and any such step away from exact focus is refused.
  const Snapshot exact{501, 501, 501, true, R::exact, true, false, false, false};
  // The system names no focused process and the relationship is unrelated, so only the sink flag
  // carries this one. It stops helping as soon as the system focus names process 600.
  const auto webSink = changed(exact, [](Snapshot& s) {
    s.systemRelationship = R::unrelated;
    s.systemFocusedPID.reset();
    s.collapsedWebApplicationKeyboardSink = true;
  });
  // Here the front process, 600, is not the target's 501, which would refuse ordinary focus. The
  // search flags open another way, and that way still depends on the captured window.
  const auto search = changed(exact, [](Snapshot& s) {
    s.frontmostPID = 600;
    s.systemSearchTarget = true;
    s.systemSearchOwnsKeyboard = true;
  });
  const auto elsewhere = changed(exact, [](Snapshot& s) { s.systemRelationship = R::unrelated; });
  // The routes do not stand in for one another. The last two rows allow linked autocomplete and
  // supply its evidence, yet a search target without a captured window that owns the keyboard is
  // still refused.
  const std::vector<Case> cases = {
      {"exact focus", exact, false, false, false, false, "system_focus"},
      {"focus on a descendant", changed(exact, [](Snapshot& s) { s.systemRelationship = R::systemFocusedDescendantOfTarget; }),
       false, false, false, false, "system_focus"},
      {"exact but in the background", changed(exact, [](Snapshot& s) { s.frontmostPID = 600; }), false, false, false, false,
       std::nullopt},
      {"exact but the system focus is in another process", changed(exact, [](Snapshot& s) { s.systemFocusedPID = 600; }), false,
       false, false, false, std::nullopt},
      {"no target process", changed(exact, [](Snapshot& s) { s.targetPID.reset(); }), false, false, false, false, std::nullopt},
      {"web keyboard sink", webSink, false, false, false, false, "system_focus"},
      {"web keyboard sink with focus in another process", changed(webSink, [](Snapshot& s) { s.systemFocusedPID = 600; }), false, false, false, false, std::nullopt},
      {"linked autocomplete allowed", elsewhere, true, false, false, true, "linked_autocomplete"},
      {"linked autocomplete not allowed", elsewhere, false, false, false, true, std::nullopt},
      {"linked autocomplete without evidence", elsewhere, true, false, false, false, std::nullopt},
      {"search with its captured window", search, false, true, true, false, "system_focus"},
      {"search without a captured window, autocomplete allowed", search, true, false, true, true, std::nullopt},
      {"search whose captured window lost the keyboard", search, true, true, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    int evidenceReads = 0;
    const auto route = TextInserter::acceptedFocusRoute(
        c.snapshot, c.allowsLinked, c.searchWindowCaptured, [&] { return c.searchOwnsCapturedWindow; },
        [&] {
          ++evidenceReads;
          AutocompleteKeyboardFocusEvidence evidence;
          // One switch sets all four facts, so the table covers full evidence and none, not the
          // mixtures in between.
          evidence.targetIsComboBox = evidence.targetIsFrontmost = evidence.sameProcess = c.autocompleteConfirms;
          evidence.activeContainsFocus = c.autocompleteConfirms;
          return evidence;
        });
    EXPECT_EQ(route, c.route) << c.name;
    // Where the linked route is not allowed its evidence must not even be read, whatever the
    // outcome.
    if (!c.allowsLinked) {
      EXPECT_EQ(evidenceReads, 0) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The wait on a real (simulated) field

struct Pasted {
  TextInsertionDispatch dispatch;
  // The field as it was before the paste. Later probes are compared with this, also those made
  // after the send key.
  SubmissionTargetResolver::ProbeInput input;
};

// Reads the window, text and selection first and pastes last. In the other order the text before
// would already contain the transcript, and no probe could tell an insertion from an unchanged
// field. The transaction in the result is still open, and the caller restores it.
Pasted paste(InsertionWorld& world, const InsertionDesktop& desktop, const std::string& text) {
  // This local hides the namespace alias of the same name for ordinary use. Before :: the compiler
  // looks only for namespaces and types, so ax::rangeValue below still means the namespace, while
  // ax.copyAttributeValue means this object.
  auto& ax = world.desktop.accessibility();
  SubmissionTargetResolver::ProbeInput input{world.field,
                                             InsertionWorld::kChat,
                                             AccessibilitySupport::owningWindowIdentity(ax, world.field),
                                             AccessibilitySupport::textValueSnapshot(ax, world.field),
                                             ax::rangeValue(ax.copyAttributeValue(world.field, "AXSelectedTextRange")),
                                             text};
  return {TextInserter::insert(desktop, text, world.field, "w1", false, std::nullopt), input};
}

// Turns the callback of the wait into a return value by moving the simulated clock on until the
// report arrives. The result is empty if none came.
std::optional<SubmissionTargetResolver::WaitReport> waitFor(InsertionWorld& world, const InsertionDesktop& desktop,
                                                            P phase, const SubmissionTargetResolver::ProbeInput& input,
                                                            double startedAt) {
  std::optional<SubmissionTargetResolver::WaitReport> report;
  SubmissionTargetResolver::waitForCondition(desktop, phase, input, startedAt, "w1",
                                             [&](SubmissionTargetResolver::WaitReport r) { report = std::move(r); });
  // Steps of 1 ms stop the clock at the millisecond of the report, so that a test can go on from
  // there. 2000 of them reach past the 1500 ms at which a paste wait times out.
  for (int i = 0; i < 2000 && !report; ++i) world.advance(1ms);
  return report;
}

TEST(SubmissionTargetResolver, OneProbeReadsTheFieldInUTF16Units) {
  // "hé😀": 3 characters, 4 UTF-16 units, 7 UTF-8 bytes. Caret positions
  // count UTF-16 units; a probe that counted bytes or characters would take
  // a caret at the text's end for one somewhere else.
  const std::string text = "h\xC3\xA9\xF0\x9F\x98\x80";
  using Snapshot = AccessibilitySupport::TextValueSnapshot;
  struct Case {
    const char* name;
    // Empty where the field could not be read before the paste. Only the selection is then left to
    // compare with.
    std::optional<Snapshot> before;
    std::optional<ax::TextRange> selectionBefore;
    std::optional<std::string> valueAfter;  // none: the value cannot be read
    // Start and length, both in UTF-16 units. A length of 0 is a caret.
    ax::TextRange selectionAfter;
    E evidence;
    // Whether an unreadable field has its caret back where it started. It needs a selection known
    // from before and no text known from before: the last row has its caret back at 3, but its
    // text was readable, so the flag stays off.
    bool baselineRestored;
  };
  const Snapshot hi{"Hi ", {3, 0}};
  // The transcript is 4 units long. After "Hi " the caret belongs at 3 + 4 = 7; in a field that
  // holds only the transcript it belongs at 4, so 7 and 3 are mismatches there. A selection {0, 4}
  // ends at the right place but is not a caret. Where only the caret can be read, 3 to 7 is an
  // advance by the transcript and 3 to 10 is an advance by its bytes, which proves nothing.
  const std::vector<Case> cases = {
      {"the transcript where the caret was", hi, ax::TextRange{3, 0}, "Hi " + text, {7, 0}, E::verifiedInsertion,
       false},
      {"unreadable before, the field is the transcript, caret at its end", std::nullopt, ax::TextRange{0, 0}, text,
       {4, 0}, E::exactTranscript, false},
      {"caret at the transcript's byte length", std::nullopt, ax::TextRange{0, 0}, text, {7, 0}, E::mismatch, false},
      {"caret at its character count", std::nullopt, ax::TextRange{0, 0}, text, {3, 0}, E::mismatch, false},
      {"the transcript selected, not followed by the caret", std::nullopt, ax::TextRange{0, 0}, text, {0, 4},
       E::mismatch, false},
      {"unreadable value, caret moved on by the transcript", std::nullopt, ax::TextRange{3, 0}, std::nullopt, {7, 0},
       E::caretAdvanced, false},
      {"unreadable value, caret moved on by its bytes", std::nullopt, ax::TextRange{3, 0}, std::nullopt, {10, 0},
       E::unavailable, false},
      {"unreadable value, caret where it was", std::nullopt, ax::TextRange{3, 0}, std::nullopt, {3, 0},
       E::unavailable, true},
      {"unreadable value, no selection known before", std::nullopt, std::nullopt, std::nullopt, {3, 0},
       E::unavailable, false},
      {"unreadable value after a readable one", hi, ax::TextRange{3, 0}, std::nullopt, {3, 0}, E::unavailable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    // No paste takes place in this test. The field is put directly into the state a paste would
    // have left, so each row depends on one probe and not on timing.
    world.desktop.updateElement(world.field, [&](ax::ElementDescription& d) {
      // A host that shows only its caret answers no value but keeps the text.
      d.value = c.valueAfter.value_or("Hi " + text);
      d.behaviour.exposesOnlyCaret = !c.valueAfter;
      d.selectedTextRange = c.selectionAfter;
    });
    const auto desktop = world.facilities();
    const auto resolution = SubmissionTargetResolver::resolve(
        desktop.ax, {world.field, InsertionWorld::kChat,
                     AccessibilitySupport::owningWindowIdentity(desktop.ax.accessibility, world.field), c.before,
                     c.selectionBefore, text});
    ASSERT_TRUE(resolution.element);
    EXPECT_EQ(*resolution.element, world.field);
    // The field is in front, focused and in its own window in each row, so the differences in
    // evidence come from text and caret alone.
    EXPECT_TRUE(resolution.frontmostMatchesOriginalProcess && resolution.sameProcessOwnsSystemFocus &&
                resolution.sameWindow);
    EXPECT_EQ(resolution.evidence, c.evidence);
    EXPECT_EQ(resolution.restoredUnreadableComposerBaseline, c.baselineRestored);
    EXPECT_FALSE(resolution.replacedOriginalElement);
  }
}

// Each case pastes into a host that behaves in its own way and waits for the report. The host's
// behaviour gives the evidence, the evidence gives the decision, and the elapsed time shows which
// limit ended the wait.
TEST(SubmissionTargetResolver, ThePasteReadyWaitSaysWhatEachHostShowed) {
  struct Case {
    const char* name;
    Behaviour host;
    // Left empty where nothing happens during the wait. The loop checks for that, since calling an
    // empty std::function throws.
    std::function<void(InsertionWorld&)> script;
    D decision;
    E evidence;
    int64_t minimumElapsed;
    // A few milliseconds of room above the limit, 50 to 60 for the text that must be stable and
    // 1500 to 1530 for the timeout, because a decision falls on a probe and not on the limit
    // itself.
    int64_t maximumElapsed;
    // Has a default, so only the case that closes the window has to name it.
    bool destroyed = false;
  };
  // Verified text ends the wait at 0 ms and re-cased text once it has held for 50. An advanced
  // caret and an unchanged field never become ready and run to the timeout. In the two scripted
  // cases the host reads only after 100 ms, so the change at 5 ms comes before the text could have
  // been seen.
  const std::vector<Case> cases = {
      {"verified", {}, {}, D::readyToSubmit, E::verifiedInsertion, 0, 0},
      {"re-cased", {.recase = Behaviour::Recase::upper}, {}, D::readyToSubmit, E::hostTransformed, 50, 60},
      {"caret only", {.exposesOnlyCaret = true}, {}, D::timedOut, E::caretAdvanced, 1500, 1530},
      {"unchanged", {.ignoresPaste = true}, {}, D::timedOut, E::unchanged, 1500, 1530},
      {"other application in front", {.pasteReadDelay = 100ms},
       [](InsertionWorld& w) {
         w.desktop.timeline().add({5ms, [](platform::SimulatedDesktop& d) { d.setFrontmost(InsertionWorld::kOther); }});
       },
       // The chat's own field is no longer looked at once another
       // application is in front: no field, nothing to show.
       D::unsafeOwnership, E::unavailable, 5, 30},
      {"element destroyed", {.pasteReadDelay = 100ms},
       [](InsertionWorld& w) {
         w.desktop.timeline().add({5ms, [](platform::SimulatedDesktop& d) { d.closeWindow(InsertionWorld::kWindow); }});
       },
       D::timedOut, E::unavailable, 1500, 1530, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world(c.host);
    if (c.script) c.script(world);
    // Started before the paste, so that the scripted step at 5 ms falls inside the host's delay of
    // 100 ms.
    world.desktop.timeline().start();
    const auto desktop = world.facilities();
    auto pasted = paste(world, desktop, "dictated");
    ASSERT_TRUE(pasted.dispatch.pasteboardTransaction);
    // Counted from the moment the paste was dispatched, which is why the first case can expect
    // exactly 0 ms.
    auto report = waitFor(world, desktop, P::pasteReady, pasted.input, pasted.dispatch.result.dispatchedAt);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->decision, c.decision);
    EXPECT_EQ(report->resolution.evidence, c.evidence);
    EXPECT_GE(report->elapsedMilliseconds, c.minimumElapsed);
    EXPECT_LE(report->elapsedMilliseconds, c.maximumElapsed);
    EXPECT_EQ(report->resolution.originalTargetDestroyed, c.destroyed);
    // Only the beginning is fixed. The number of probes depends on when signals and ticks fall,
    // and is left open.
    EXPECT_TRUE(report->diagnosticDescription().starts_with(std::string("phase=paste_ready decision=") +
                                                            rawText(c.decision) + " probes="));
    // Text seen in the field is reported once per wait.
    std::size_t observed = 0;
    for (const auto& e : world.diagnostics.events("[SendObservation] id=w1")) {
      // Adds 1 or 0. The count comes first because at() throws for an observation that carries no
      // stage.
      observed += e.metadata.count("sendStage") && e.metadata.at("sendStage") == "text_observed";
    }
    EXPECT_EQ(observed, c.evidence == E::verifiedInsertion ? 1u : 0u);
    // Closes the transaction that paste left open, so that the case ends with the clipboard given
    // back.
    pasted.dispatch.pasteboardTransaction->restoreIfOwned();
  }
}

TEST(SubmissionTargetResolver, AMomentsFocusElsewhereKeepsThePasteReadyWaitWaiting) {
  // The chat stays in front and keeps its own focused field while the
  // system-wide focus names a foreign, non-editable element for 40 ms: no
  // field owns the keyboard then, which is a reason to wait, not to give up.
  InsertionWorld world;
  const auto desktop = world.facilities();
  auto pasted = paste(world, desktop, "dictated");
  ASSERT_TRUE(pasted.dispatch.pasteboardTransaction);
  const auto badge = world.desktop.addElement(
      {.pid = InsertionWorld::kOther, .role = "AXGroup", .frame = platform::Rect{{10, 10}, {20, 20}}});
  // Set after the paste, so that the paste itself still finds its field focused and only the wait
  // meets the foreign element.
  world.desktop.setSystemFocusOverride(badge);
  world.desktop.timeline().add(
      {40ms, [](platform::SimulatedDesktop& d) { d.setSystemFocusOverride(std::nullopt); }});
  world.desktop.timeline().start();
  auto report = waitFor(world, desktop, P::pasteReady, pasted.input, pasted.dispatch.result.dispatchedAt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->decision, D::readyToSubmit);
  // The text is in the field from the start, so the end of the override decides. It is lifted at
  // 40 ms, and with steps of 25 ms the next tick falls at 50, inside these bounds.
  EXPECT_GE(report->elapsedMilliseconds, 40);
  EXPECT_LE(report->elapsedMilliseconds, 70);
  // At least one probe has to meet the foreign focus and wait, and a later one has to find the
  // field.
  EXPECT_GE(report->probes, 2);
  pasted.dispatch.pasteboardTransaction->restoreIfOwned();
}

TEST(SubmissionTargetResolver, AWaitWakesOnTheHostsNotificationNotOnAPollingTick) {
  // A host that reads 110 ms after the paste: the wait sleeps in 25 ms
  // steps, but its notification brings the next probe at once.
  InsertionWorld world({.pasteReadDelay = 110ms});
  const auto desktop = world.facilities();
  auto pasted = paste(world, desktop, "dictated");
  auto report = waitFor(world, desktop, P::pasteReady, pasted.input, pasted.dispatch.result.dispatchedAt);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->decision, D::readyToSubmit);
  // Steps of 25 ms would probe at 100 and 125 ms. Exactly 110 can therefore only come from the
  // notification, which the count of signals below confirms.
  EXPECT_EQ(report->elapsedMilliseconds, 110);
  EXPECT_GE(report->accessibilitySignals, 1);
  pasted.dispatch.pasteboardTransaction->restoreIfOwned();
}

// The host commits at 200 ms, between the checks at 100 and 250. The first sees no change, the
// second is the first to see the text and calls it late, and the third sees the same text but does
// not report it as late again.
TEST(TextInserter, DelayedChecksReportALateCommitOnce) {
  InsertionWorld world({.pasteReadDelay = 200ms});
  const auto desktop = world.facilities();
  auto pasted = paste(world, desktop, "dictated");
  TextInserter::scheduleDelayedDiagnostics(desktop, pasted.dispatch.result, pasted.input.before, "dictated",
                                           world.field, AccessibilitySupport::InsertionVerification::noChange,
                                           "unconfirmed_timed_out");
  // Past the last check at 500 ms, so that all three lines are there to compare.
  world.advance(600ms);
  std::vector<std::string> checks;
  for (const auto& line : world.diagnostics.messages("[InsertDelayed] id=w1")) {
    // Cut before the route, which this test leaves open. The next test looks at it.
    checks.push_back(line.substr(0, line.find(" route=")));
  }
  EXPECT_EQ(checks, (std::vector<std::string>{
                        "[InsertDelayed] id=w1 checkpointMilliseconds=100 verification=noChange lateCommit=false "
                        "submissionDecision=unconfirmed_timed_out",
                        "[InsertDelayed] id=w1 checkpointMilliseconds=250 verification=verified lateCommit=true "
                        "submissionDecision=unconfirmed_timed_out",
                        "[InsertDelayed] id=w1 checkpointMilliseconds=500 verification=verified lateCommit=false "
                        "submissionDecision=unconfirmed_timed_out"}));
  pasted.dispatch.pasteboardTransaction->restoreIfOwned();
}

TEST(TextInserter, DelayedChecksFallAtTheirTimesAfterTheDispatch) {
  // The checkpoints count from the dispatch, not from each other nor from
  // the call: a call made late runs the checks that are due at once.
  struct Case {
    const char* name;
    platform::Duration callAfterDispatch;
    AccessibilitySupport::InsertionVerification initial;
    // Counted from the call, while the checks themselves count from the dispatch. For a call 150
    // ms late these moments are 150, 250, 400 and 650 ms after the dispatch, which gives 1, 2, 2
    // and 3 lines.
    std::vector<int64_t> checksBy;  // how many lines at 0, 100, 250 and 500 ms after the call
    // One answer for each check. The text is there from the first check on, so that one is late
    // unless the paste had already been confirmed when the checks were scheduled.
    std::vector<std::string> lateCommits;
  };
  using V = AccessibilitySupport::InsertionVerification;
  const std::vector<Case> cases = {
      {"called at once", 0ms, V::unavailable, {0, 1, 2, 3}, {"true", "false", "false"}},
      {"called 150 ms late", 150ms, V::unavailable, {1, 2, 2, 3}, {"true", "false", "false"}},
      {"called 600 ms late", 600ms, V::unavailable, {3, 3, 3, 3}, {"true", "false", "false"}},
      {"the paste was already confirmed", 0ms, V::verified, {0, 1, 2, 3}, {"false", "false", "false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    const auto desktop = world.facilities();
    auto pasted = paste(world, desktop, "dictated");
    ASSERT_TRUE(pasted.dispatch.pasteboardTransaction);
    // Time passes between the paste and the scheduling, so that some checks, or all of them, are
    // already due when they are set up.
    world.advance(c.callAfterDispatch);
    TextInserter::scheduleDelayedDiagnostics(desktop, pasted.dispatch.result, pasted.input.before, "dictated",
                                             world.field, c.initial, "return_posted");
    std::vector<int64_t> checksBy;
    platform::Duration passed{0};
    for (auto at : {0ms, 100ms, 250ms, 500ms}) {
      // Moves on by the difference to the previous moment, as the moments are all given from the
      // call. The first step is 0 ms and lets the checks that are already due run without time
      // passing.
      world.advance(at - passed);
      passed = at;
      checksBy.push_back(static_cast<int64_t>(world.diagnostics.messages("[InsertDelayed] id=w1").size()));
    }
    EXPECT_EQ(checksBy, c.checksBy);
    std::vector<std::string> lateCommits;
    std::vector<std::string> checkpoints;
    for (const auto& line : world.diagnostics.messages("[InsertDelayed] id=w1")) {
      // 11 is the length of "lateCommit=", so the position is that of the answer, which runs to
      // the next space.
      const auto at = line.find("lateCommit=") + 11;
      lateCommits.push_back(line.substr(at, line.find(' ', at) - at));
      checkpoints.push_back(line.substr(0, line.find(" verification=")));
      EXPECT_NE(line.find(" verification=verified "), std::string::npos) << line;
      EXPECT_NE(line.find(" submissionDecision=return_posted route=frontmost_hid "), std::string::npos) << line;
    }
    EXPECT_EQ(lateCommits, c.lateCommits);
    // A late call must still produce the checks in order and under their own times, also when all
    // three run at once.
    EXPECT_EQ(checkpoints, (std::vector<std::string>{"[InsertDelayed] id=w1 checkpointMilliseconds=100",
                                                     "[InsertDelayed] id=w1 checkpointMilliseconds=250",
                                                     "[InsertDelayed] id=w1 checkpointMilliseconds=500"}));
    pasted.dispatch.pasteboardTransaction->restoreIfOwned();
  }
}

// ---------------------------------------------------------------------------
// The send key and what follows it

// Runs a step of its own when the send key asks for an event source.
class ScriptedEvents final : public platform::EventSystem {
 public:
  // Wraps the world's own event system and keeps a reference to it, so the world has to outlive
  // it. The calls are passed on unchanged except for the question whether events can be made.
  ScriptedEvents(platform::EventSystem& inner, std::function<void()> onCreate)
      : inner_(inner), onCreate_(std::move(onCreate)) {}
  void post(const platform::InputEvent& event) override { inner_.post(event); }
  // The step runs before the question is passed on, so what it changes is already true when the
  // submitter goes on. That places a change between the submitter's first look at the focus and
  // its posting.
  bool canCreateEvents() const override {
    if (onCreate_) onCreate_();
    return inner_.canCreateEvents();
  }
  uint64_t addTap(TapCallback callback) override { return inner_.addTap(std::move(callback)); }
  void removeTap(uint64_t tap) override { inner_.removeTap(tap); }

 private:
  platform::EventSystem& inner_;
  std::function<void()> onCreate_;
};

// Reads back what was really posted, one line for each event with key code 36, in order. Comparing
// the whole list also catches a key sent twice or a press without its release.
std::vector<std::string> returnKeys(InsertionWorld& world) {
  std::vector<std::string> keys;
  for (const auto& e : world.desktop.journal().entries("eventPosted")) {
    if (e.field("keyCode") != "36") continue;
    keys.push_back(e.field("type") + " flags=" + e.field("flags") + " source=" + e.field("sourceState") +
                   " userData=" + e.field("userData"));
  }
  return keys;
}

TEST(KeyboardSubmitter, PostsReturnWithExactlyTheShortcutsFlagsAndNoTag) {
  struct Case {
    KeyboardSubmitter::Shortcut shortcut;
    std::string flags;
    // The same flags as a number, as the log writes them: 1048576 is 1 << 20, the bit for Command.
    std::string raw;
  };
  for (const auto& c : std::vector<Case>{{KeyboardSubmitter::Shortcut::returnKey, "", "0"},
                                         {KeyboardSubmitter::Shortcut::commandReturn, "command", "1048576"}}) {
    SCOPED_TRACE(rawText(c.shortcut));
    InsertionWorld world({.onReturn = Behaviour::OnReturn::clear});
    const auto result = KeyboardSubmitter::submit(world.facilities(), c.shortcut, world.field, "s1", "initial");
    EXPECT_EQ(result, (KeyboardSubmitter::DispatchResult{true, "frontmost_hid", "s1"}));
    // Shared by the press and the release, which must carry the same flags. The zero userData is
    // the missing tag.
    const std::string prefix = "flags=" + c.flags + " source=private userData=0";
    EXPECT_EQ(returnKeys(world), (std::vector<std::string>{"keyDown " + prefix, "keyUp " + prefix}));
    const auto dispatch = world.diagnostics.messages("[ReturnDispatch] id=s1");
    // An assertion, since the next line reads the second entry.
    ASSERT_EQ(dispatch.size(), 2u);
    EXPECT_EQ(dispatch[1], std::string("[ReturnDispatch] id=s1 shortcut=") + rawText(c.shortcut) +
                               " phase=initial eventsPosted=true route=frontmost_hid sourceState=private "
                               "modifierFlagsRaw=" + c.raw);
    // The check after the key is due 75 ms after it. The host clears the field on Return, which
    // takes away its three starting units, hence lengthDelta=-3.
    world.advance(75ms);
    const auto verify = world.diagnostics.messages("[SubmitVerify] id=s1");
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_TRUE(verify[0].starts_with("[SubmitVerify] id=s1 phase=initial checkpointMilliseconds=75 "
                                      "route=frontmost_hid valueChanged=true lengthDelta=-3 focusConfirmed=true "
                                      "targetReadable=true "))
        << verify[0];
  }
}

TEST(KeyboardSubmitter, ItsObservationsJoinTheAttemptsSendTrace) {
  InsertionWorld world({.onReturn = Behaviour::OnReturn::clear});
  auto traces = SendTraces::install(Diagnostics::shared(), platform::Runtime::scheduler(), platform::MainLoop::shared());
  // The request line is what opens the trace for t1. The identifier can be asked for only after it
  // has been recorded.
  Diagnostics::shared().record("[Submit] id=t1 requested shortcut=return");
  const auto traceID = traces->sendTraceID("t1");
  ASSERT_TRUE(traceID);
  auto desktop = world.facilities();
  // A plain pointer that the desktop does not own: traces has to stay alive while the submitter
  // and the observer use this desktop.
  desktop.sendTraces = traces.get();

  // Started and settled before the key is sent, so that the observer is already listening when the
  // field is cleared, and stopped only after the check at 75 ms.
  auto observer = SubmissionApplicationChangeObserver::make(desktop, "t1", InsertionWorld::kChat, "return_outcome");
  observer->start({});
  world.settle();
  ASSERT_TRUE(KeyboardSubmitter::submit(desktop, KeyboardSubmitter::Shortcut::returnKey, world.field, "t1", "initial")
                  .dispatched);
  world.advance(75ms);
  observer->stop();

  std::map<std::string, DiagnosticMetadata> byStage;
  for (const auto& event : world.diagnostics.events("[SendObservation] id=t1")) {
    EXPECT_EQ(event.metadata.at("sendObservedTraceID"), *traceID);
    // A later observation of the same stage replaces the earlier one, so the checks below see the
    // last of each.
    byStage[event.metadata.at("sendStage")] = event.metadata;
  }
  // Asserted first, because reading a missing stage through [] would create an empty entry and
  // at() would then throw.
  ASSERT_TRUE(byStage.count("registration"));
  ASSERT_TRUE(byStage.count("mutation"));
  EXPECT_EQ(byStage["mutation"].at("sendMutation"), "cleared");
  EXPECT_EQ(byStage["mutation"].at("sendValueChanged"), "true");
  EXPECT_EQ(byStage["mutation"].at("sendPhase"), "initial");
}

// Each refusal has to leave three traces: a result that is not dispatched and names its reason as
// the route, no Return key in the journal, and a log line with the same reason.
TEST(KeyboardSubmitter, TheGateRefusesATargetThatDoesNotOwnTheKeyboard) {
  struct Case {
    const char* name;
    std::function<void(InsertionWorld&)> script;
    // Lets the first look at the focus succeed and takes the front away when the submitter asks
    // for events. The script field could not do this, as it runs before the submitter starts.
    bool loseFrontAtTheLastLook;
    std::string route;
    std::string reasonLine;
  };
  const std::vector<Case> cases = {
      {"a background target", [](InsertionWorld& w) { w.desktop.setFrontmost(InsertionWorld::kOther); }, false,
       "target_not_system_focused", "eventsPosted=false reason=target_not_system_focused targetPID=501"},
      {"focus moved to another field", [](InsertionWorld& w) { w.desktop.setFocusedElement(w.addField({}, "")); },
       false, "target_not_system_focused", "eventsPosted=false reason=target_not_system_focused targetPID=501"},
      {"no event source", [](InsertionWorld& w) { w.desktop.events().setCreationAvailable(false); }, false,
       "event_creation_failed", "eventsPosted=false reason=event_creation_failed"},
      // Losing the front after the events are made reads as events that
      // could not be made.
      {"front lost at the last look", [](InsertionWorld&) {}, true, "event_creation_failed",
       "eventsPosted=false reason=event_creation_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    c.script(world);
    ScriptedEvents events(world.desktop.events(), [&world, lose = c.loseFrontAtTheLastLook] {
      if (lose) world.desktop.setFrontmost(InsertionWorld::kOther);
    });
    auto desktop = world.facilities();
    // The same facilities with only the event system exchanged. The last argument leaves out the
    // send traces, which this test does not look at.
    InsertionDesktop scripted{desktop.ax, events, desktop.scheduler, desktop.mainThread, desktop.pasteboard, nullptr};
    const auto result =
        KeyboardSubmitter::submit(scripted, KeyboardSubmitter::Shortcut::returnKey, world.field, "s2", "retry_1");
    EXPECT_FALSE(result.dispatched);
    EXPECT_EQ(result.route, c.route);
    EXPECT_TRUE(returnKeys(world).empty());
    bool found = false;
    for (const auto& line : world.diagnostics.messages("[ReturnDispatch] id=s2 shortcut=return phase=retry_1 ")) {
      // A refusal may write more than one line for its phase, so the reason is looked for in each
      // of them.
      found = found || line.find(c.reasonLine) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.reasonLine;
  }
}

// Runs the whole course for each kind of host: paste, wait until ready, give the clipboard back,
// send Return, wait for the outcome. The second wait uses the same picture of the field from
// before the paste as the first.
TEST(SubmissionTargetResolver, AfterTheSendKeyTheWaitSaysWhetherTheMessageLeft) {
  struct Case {
    const char* name;
    Behaviour::OnReturn onReturn;
    D decision;
    int64_t minimumElapsed;
    int64_t maximumElapsed;
    bool replaced;
  };
  // A cleared field is believed after 50 ms, text that stays is given 500. The replaced field also
  // takes 50 and not the 750 of a vanished one, because a new field is found in its place and can
  // be read.
  const std::vector<Case> cases = {
      {"a chat that clears its field", Behaviour::OnReturn::clear, D::messageChangedOrCleared, 50, 60, false},
      {"a composer that keeps the text", Behaviour::OnReturn::keep, D::messageStillPresent, 500, 510, false},
      {"a chat that replaces its field", Behaviour::OnReturn::replace, D::messageChangedOrCleared, 50, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world({.onReturn = c.onReturn});
    const auto desktop = world.facilities();
    auto pasted = paste(world, desktop, "dictated");
    auto ready = waitFor(world, desktop, P::pasteReady, pasted.input, pasted.dispatch.result.dispatchedAt);
    ASSERT_TRUE(ready && ready->decision == D::readyToSubmit);
    // The clipboard goes back as soon as the paste is confirmed, before the key. The transaction
    // was not disturbed, so it must still own the clipboard here.
    EXPECT_EQ(pasted.dispatch.pasteboardTransaction->restoreIfOwned(), PasteboardRestoration::restored);

    // Taken before the key is sent, so that the elapsed time covers the host's whole reaction to
    // it.
    const double beforeKey = world.time->clock().referenceDateSeconds();
    ASSERT_TRUE(KeyboardSubmitter::submit(desktop, KeyboardSubmitter::Shortcut::returnKey, world.field, "w1", "initial")
                    .dispatched);
    auto outcome = waitFor(world, desktop, P::returnOutcome, pasted.input, beforeKey);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->decision, c.decision);
    EXPECT_GE(outcome->elapsedMilliseconds, c.minimumElapsed);
    EXPECT_LE(outcome->elapsedMilliseconds, c.maximumElapsed);
    EXPECT_EQ(outcome->resolution.replacedOriginalElement, c.replaced);
    // The old element no longer exists once the chat has put a new one in its place, so both flags
    // agree in these cases.
    EXPECT_EQ(outcome->resolution.originalTargetDestroyed, c.replaced);
  }
}

}  // namespace
}  // namespace rz
