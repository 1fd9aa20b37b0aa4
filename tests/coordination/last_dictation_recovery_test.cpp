// The last dictation offered again on its own field: the field-match decision
// at its boundaries, the remembered dictation's life on the virtual clock
// (expiry, a stale expiry, forgetting after a confirmed paste of the same
// attempt only), the delivery outcome's trace, the menu copy, and identities
// or ages that say nothing useful.
#include "coordination/LastDictationRecovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "coordination/TranscriptPresentation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "platform/pasteboard.h"
#include "reporting/DictationFeedback.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Policy = LastDictationRecoveryPolicy;
using Reason = LastDictationRecoveryPolicy::Reason;
using Action = PasteCompletionAction;
using Source = TranscriptInsertionSource;

// NaN compares false with everything, itself included, so a range check passes or refuses it
// depending on how the comparison is written. The tables use it both as an age and as a frame
// origin, and expect a refusal each time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A text field of a browser window, with neither identifier.
DictationFieldIdentity field() {
  // The subrole and both identifiers stay unset, so two plain copies agree on everything else and
  // are decided by their frames unless the caller says they are the same element. The frame has to
  // be set, because some rows reach through it to shift the origin.
  DictationFieldIdentity identity;
  identity.processIdentifier = 501;
  identity.bundleIdentifier = "com.example.browser";
  identity.windowIdentity = 77;
  identity.role = "AXTextArea";
  identity.frame = platform::Rect{{100, 200}, {300, 40}};
  return identity;
}

// Builds a fresh field() and lets the callable edit it in place, so a row differs from the
// standard field only in what its lambda touches. The callable must take its argument by
// reference, or the edit would be lost on a copy.
template <typename Change>
DictationFieldIdentity fieldWith(Change change) {
  auto identity = field();
  change(identity);
  return identity;
}

// The rows also fix which check wins when several could refuse. An invalid age comes before a
// changed process, and process, application, role and subrole are refused even when the element is
// the same. The exact element then outranks window and frame, and only without it do window,
// identifiers and geometry decide.
TEST(LastDictationRecoveryPolicy, DecisionAtItsBoundaries) {
  const auto axID = [](const char* id) { return fieldWith([&](auto& f) { f.accessibilityIdentifier = id; }); };
  const auto domID = [](const char* id) { return fieldWith([&](auto& f) { f.domIdentifier = id; }); };
  // Shifts only x and keeps the width, so the left and right edges move together. moved(4) takes x
  // from 100 to 104 and still matches, while moved(-4.5) gives 95.5, which is 4.5 points off and
  // refused.
  const auto moved = [](double dx) { return fieldWith([&](auto& f) { f.frame->origin.x += dx; }); };
  const struct {
    const char* name;
    DictationFieldIdentity previous;
    DictationFieldIdentity current;
    // The caller's statement that both identities come from one and the same element. The policy
    // receives it as an argument and cannot derive it from the two identities.
    bool exact;
    // Seconds since the dictation was remembered. The upper bound is inclusive: 20.0 passes and
    // 20.1 is expired. Negative and NaN ages are reported as a timestamp in the future, not as
    // expired.
    double age;
    bool available;
    Reason reason;
  } rows[] = {
      {"same element just inside the window", field(), field(), true, 19.9, true, Reason::exactElement},
      {"exactly twenty seconds still passes", field(), field(), true, 20.0, true, Reason::exactElement},
      {"just past twenty seconds", field(), field(), true, 20.1, false, Reason::expired},
      {"infinite age", field(), field(), true, std::numeric_limits<double>::infinity(), false, Reason::expired},
      {"age zero", field(), field(), true, 0.0, true, Reason::exactElement},
      {"negative age", field(), field(), true, -0.001, false, Reason::timestampInFuture},
      {"NaN age", field(), field(), true, kNaN, false, Reason::timestampInFuture},
      {"NaN age beats a changed process", field(), fieldWith([](auto& f) { f.processIdentifier = 9; }), false, kNaN,
       false, Reason::timestampInFuture},
      {"process missing now", field(), fieldWith([](auto& f) { f.processIdentifier.reset(); }), true, 1, false,
       Reason::processChanged},
      {"other process", field(), fieldWith([](auto& f) { f.processIdentifier = 502; }), true, 1, false,
       Reason::processChanged},
      {"other application", field(), fieldWith([](auto& f) { f.bundleIdentifier = "com.example.mail"; }), true, 1,
       false, Reason::applicationChanged},
      {"bundle missing on both sides", fieldWith([](auto& f) { f.bundleIdentifier.reset(); }),
       fieldWith([](auto& f) { f.bundleIdentifier.reset(); }), true, 1, false, Reason::applicationChanged},
      {"role missing on both sides", fieldWith([](auto& f) { f.role.reset(); }),
       fieldWith([](auto& f) { f.role.reset(); }), true, 1, false, Reason::roleChanged},
      {"role differs only in case", field(), fieldWith([](auto& f) { f.role = "AXTextarea"; }), true, 1, false,
       Reason::roleChanged},
      {"subrole on one side only", field(), fieldWith([](auto& f) { f.subrole = "AXSearchField"; }), true, 1, false,
       Reason::subroleChanged},
      {"same subrole", fieldWith([](auto& f) { f.subrole = "AXSearchField"; }),
       fieldWith([](auto& f) { f.subrole = "AXSearchField"; }), true, 1, true, Reason::exactElement},
      {"exact element wins over a changed window and frame", field(),
       fieldWith([](auto& f) { f.windowIdentity = 78, f.frame->origin.x += 500; }), true, 1, true,
       Reason::exactElement},
      {"window missing now", field(), fieldWith([](auto& f) { f.windowIdentity.reset(); }), false, 1, false,
       Reason::windowUnavailable},
      {"other window", field(), fieldWith([](auto& f) { f.windowIdentity = 78; }), false, 1, false,
       Reason::windowChanged},
      {"recreated with the same AXIdentifier", axID("comment"), axID("comment"), false, 1, true,
       Reason::accessibilityIdentifier},
      {"AXIdentifier differs in case", axID("comment"), axID("Comment"), false, 1, false, Reason::identifierChanged},
      {"same AXIdentifier, other DOM identifier",
       fieldWith([](auto& f) { f.accessibilityIdentifier = "a", f.domIdentifier = "x"; }),
       fieldWith([](auto& f) { f.accessibilityIdentifier = "a", f.domIdentifier = "y"; }), false, 1, false,
       Reason::identifierChanged},
      {"same DOM identifier", domID("reply"), domID("reply"), false, 1, true, Reason::domIdentifier},
      {"only the remembered field had an identifier", axID("comment"), field(), false, 1, false,
       Reason::identifierEvidenceChanged},
      {"AXIdentifier then, DOM identifier now", axID("comment"), domID("comment"), false, 1, false,
       Reason::identifierEvidenceChanged},
      {"no identifiers, moved four points", field(), moved(4), false, 1, true, Reason::geometryFallback},
      {"no identifiers, moved four and a half", field(), moved(-4.5), false, 1, false, Reason::geometryChanged},
      {"no identifiers, no frame now", field(), fieldWith([](auto& f) { f.frame.reset(); }), false, 1, false,
       Reason::geometryChanged},
      {"every field absent on both sides", {}, {}, false, 1, false, Reason::processChanged},
      {"every field absent, same element", {}, {}, true, 1, false, Reason::processChanged},
  };
  // The flag and the reason are checked separately, because a refusal for the wrong reason would
  // still have the right flag. Reasons are compared as text, so a failure prints their names.
  for (const auto& row : rows) {
    const auto decision = Policy::decision(row.previous, row.current, row.exact, row.age);
    EXPECT_EQ(decision.available, row.available) << row.name;
    EXPECT_STREQ(rawText(decision.reason), rawText(row.reason)) << row.name;
  }
}

// The function compares edges, not origin and size, so the rows change origin and size together to
// move one edge at a time. A tolerance of 4 is passed in explicitly and is itself still a match.
TEST(LastDictationRecoveryPolicy, FramesMatchWithinTheToleranceOnEveryEdge) {
  const platform::Rect saved{{10, 20}, {100, 50}};
  // The saved frame spans 10 to 110 across and 20 to 70 down. {14, 20} with width 96 still ends at
  // 110, so only the left edge is off, by exactly 4. Height 54.01 ends at 74.01, which is 4.01
  // off, and origin 15.9 with height 54.1 keeps the end at 70 but starts 4.1 off. Width 95.5 ends
  // at 105.5, off by 4.5.
  const struct {
    const char* name;
    std::optional<platform::Rect> refreshed;
    bool same;
  } rows[] = {
      {"identical", saved, true},
      {"left edge out by the tolerance", platform::Rect{{14, 20}, {96, 50}}, true},
      {"bottom edge out by a little more", platform::Rect{{10, 20}, {100, 54.01}}, false},
      {"top edge moved up", platform::Rect{{10, 15.9}, {100, 54.1}}, false},
      {"right edge only", platform::Rect{{10, 20}, {95.5, 50}}, false},
      {"absent", std::nullopt, false},
      {"NaN origin", platform::Rect{{kNaN, 20}, {100, 50}}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ActivationTargetRefreshPolicy::framesDescribeSameControl(saved, row.refreshed, 4), row.same)
        << row.name;
  }
  // The mirror of the absent row: a missing frame on the saved side is no match either.
  EXPECT_FALSE(ActivationTargetRefreshPolicy::framesDescribeSameControl(std::nullopt, saved, 4));
}

// One plain-text clipboard.
class FakePasteboard final : public platform::Pasteboard {
 public:
  // Counts as a change even when nothing was there, and returns the new count.
  int64_t clearContents() override {
    items_.clear();
    return ++changes_;
  }
  // Replaces the whole contents and counts as one change, however many items come in.
  void setItems(std::vector<platform::PasteboardItem> items) override {
    items_ = std::move(items);
    ++changes_;
  }
  // Appends instead of replacing, so text written without clearing first would sit behind the
  // older items. The menu test relies on this: it starts with two items and expects exactly one
  // after the copy.
  bool setString(const std::string& text, const std::string& type) override {
    items_.push_back(platform::PasteboardItem{type, text});
    ++changes_;
    return true;
  }
  bool writeObjects(const std::vector<platform::PasteboardItem>& items) override {
    items_.insert(items_.end(), items.begin(), items.end());
    ++changes_;
    return true;
  }
  std::vector<platform::PasteboardItem> items() const override { return items_; }
  int64_t changeCount() const override { return changes_; }

 private:
  std::vector<platform::PasteboardItem> items_;
  // Goes up by one with each modifying call and never down, so an equal count before and after a
  // call proves that nothing was written, even where the text would look the same.
  int64_t changes_ = 0;
};

// The recovery with fields whose identities the test sets, on virtual time.
struct World final : LastDictationRecoveryHost {
  // Members are constructed in declaration order, and the order here matters. The capture comes
  // first so that it is in place before the others can log, the transcript needs the world's
  // scheduler, main thread and clock, and the recovery needs the transcript.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  TranscriptPresentation transcript{DictationController::make(world.scheduler(), world.mainThread(), {}),
                                    DevelopmentStreamingBubbleLabConfiguration::startConfiguration(), world.clock()};
  std::map<uint64_t, DictationFieldIdentity> identities;
  std::vector<bool> actionChanges;
  LastDictationRecovery recovery{transcript, *this, world.scheduler(), world.mainThread()};

  // An element without an entry reads as an identity with every field absent. The policy refuses
  // that as a changed process, so a test can stand for an unreadable field simply by leaving it
  // out of the map.
  DictationFieldIdentity identityOf(const AXElement& element) override {
    auto found = identities.find(element.identity);
    return found == identities.end() ? DictationFieldIdentity{} : found->second;
  }
  // Keeps each call, repeats included, so comparing the whole list shows whether the recovery
  // announces changes only or repeats itself.
  void setActionAvailable(bool shown) override { actionChanges.push_back(shown); }
  bool feedbackSubmissionInFlight() override { return submissionInFlight; }
  bool recordingIntoDestination() override { return recording; }
  std::optional<AXElement> focusedEditableTarget() override { return focused; }
  // This callback and the ones below write to one shared list, so a single comparison checks both
  // which effects happened and their order across different callbacks.
  void adoptFocusedDestination(const AXElement& element) override {
    steps.push_back("adopt " + std::to_string(element.identity));
  }
  // The id goes to its own list because it is new for each attempt and a table cannot name it in
  // advance; the shared list gets only a fixed word.
  void beginAttempt(const DictationAttempt& attempt, const AXElement&) override {
    attempts.push_back(attempt.id());
    steps.push_back("attempt");
  }
  void discardRecording() override { steps.push_back("discard"); }
  void restoreOutputVolume(const std::string& reason) override { steps.push_back("volume " + reason); }
  void insertRecoveredTranscript(const std::string& transcript, const DictationAttempt& attempt) override {
    steps.push_back("insert " + transcript);
    insertedAttempts.push_back(attempt.id());
  }

  bool submissionInFlight = false;
  bool recording = true;
  // Left unset, it stands for no editable field having the focus.
  std::optional<AXElement> focused;
  std::vector<std::string> steps;
  std::vector<std::string> attempts;
  std::vector<std::string> insertedAttempts;

  // The field the first dictation went into and a second one beside it in
  // another window.
  const AXElement first{1, 501};
  // Reads exactly like the first field but has another element identity, as when an application
  // rebuilds its control. It cannot match as the exact element and, having no identifiers, has to
  // match by its frame.
  const AXElement recreatedFirst{2, 501};
  const AXElement other{3, 501};

  // The body runs after all members are initialised, so the elements can serve as keys although
  // they are declared below the map.
  World() {
    identities[first.identity] = field();
    identities[recreatedFirst.identity] = field();
    identities[other.identity] = fieldWith([](auto& f) { f.windowIdentity = 78; });
  }

  void drain() { world.drain(); }
  // Moves the clock and passes a drain along, so that work falling due also runs on the main loop.
  // Tests that need an expiry to be due but not yet run call the scheduler's advance directly,
  // without the drain.
  void advance(platform::Duration by) {
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  std::vector<std::string> lines() { return diagnostics.messages("[LastDictationRecovery]"); }
};

// Fractions such as 19.9 need an explicit cast, since a floating-point duration does not convert
// implicitly to one counted in whole ticks.
platform::Duration seconds(double value) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(value));
}

// The two boundary rows separate the check from the expiry. At 20.0 the check still offers the
// dictation and the expiry, already due, takes it on the drain. At 20.1 the check itself forgets
// it, so the expiry finds nothing and logs nothing. At 0.0 and 19.9 the expiry is not yet due.
TEST(LastDictationRecovery, OffersTheSameFieldUntilTheWindowCloses) {
  // The clock is moved without running the main loop, so the expiry, due at
  // twenty seconds, has not run when the check is made.
  const struct {
    double after;
    bool offered;
    const char* reason;
    // Whether the dictation is still remembered after the check, which is separate from whether it
    // is offered.
    bool kept;
    // Whether the expiry, once the main loop runs, still finds this dictation.
    bool expiresOnDrain;
  } rows[] = {
      {0.0, true, "exact_element", true, false},
      {19.9, true, "exact_element", true, false},
      {20.0, true, "exact_element", true, true},
      {20.1, false, "expired", false, false},
  };
  for (const auto& row : rows) {
    World w;
    w.recovery.remember("a1b2c3d4", "hello there", w.first);
    w.world.scheduler().advance(seconds(row.after));
    w.recovery.prepare(w.first);
    EXPECT_EQ(w.recovery.activeCandidate().has_value(), row.offered) << row.after;
    EXPECT_EQ(w.recovery.actionAvailable(), row.offered) << row.after;
    EXPECT_EQ(w.recovery.candidate().has_value(), row.kept) << row.after;
    if (row.offered) {
      EXPECT_EQ(w.recovery.activeCandidate()->transcript, "hello there");
    }
    const auto lines = w.lines();
    // One line for remembering and one for the check. The assertion stops the test here if either
    // is missing, before the lines are indexed.
    ASSERT_EQ(lines.size(), 2u) << row.after;
    EXPECT_EQ(lines[0],
              "[LastDictationRecovery] action=remembered windowSeconds=20 characters=11 hasAXIdentifier=false "
              "hasDOMIdentifier=false");
    EXPECT_TRUE(lines[1].starts_with(std::string("[LastDictationRecovery] action=eligibility available=") +
                                     (row.offered ? "true" : "false") + " reason=" + row.reason +
                                     " ageMilliseconds="))
        << lines[1];
    // The expiry of a dictation the check forgot is stale and does nothing.
    w.drain();
    EXPECT_EQ(w.diagnostics.messages("[LastDictationRecovery] action=expired").size(), row.expiresOnDrain ? 1u : 0u)
        << row.after;
  }
}

// The refusals fall into three groups. A pending report or no usable offer changes nothing; a
// missing or different focused field costs the offer but keeps the dictation; an expired age costs
// both. Only the last row gets through to the host's callbacks, and it uses the dictation up.
TEST(LastDictationRecovery, UsingTheOfferedDictationReplacesTheRecordingOnlyInTheSameField) {
  enum class Focus { none, first, other };
  const struct {
    const char* name;
    bool inFlight;
    bool recording;
    bool offered;
    Focus focus;
    double pressedAfter;  // seconds after the dictation was remembered
    const char* line;     // the press's line, by its start
    std::vector<std::string> steps;
    // Whether the press itself takes the offer away. It says nothing about rows that never had
    // one, which is why the checks below combine it with the offered flag.
    bool offerWithdrawn;
    bool remembered;  // the dictation is kept for a later offer
  } rows[] = {
      {"a feedback report on its way", true, true, true, Focus::first, 1,
       "[SentryFeedbackDispatch] status=pending control=history action=rejected", {}, false, true},
      {"the recording already ended", false, false, true, Focus::first, 1,
       "[LastDictationRecovery] action=ignored reason=not_available", {}, false, true},
      {"nothing offered for this recording", false, true, false, Focus::first, 1,
       "[LastDictationRecovery] action=ignored reason=not_available", {}, false, true},
      {"no focused field", false, true, true, Focus::none, 1.5,
       "[LastDictationRecovery] action=selection_rejected reason=focused_target_unavailable ageMilliseconds=1500", {},
       true, true},
      {"focus moved to another field", false, true, true, Focus::other, 1,
       "[LastDictationRecovery] action=selection_rejected reason=window_changed ageMilliseconds=1000", {}, true, true},
      {"the offer outlived its window", false, true, true, Focus::first, 21,
       "[LastDictationRecovery] action=selection_rejected reason=expired ageMilliseconds=21000", {}, true, false},
      {"the same field", false, true, true, Focus::first, 2, "[LastDictationRecovery] action=use_requested id=",
       {"adopt 1", "attempt", "discard", "volume last_dictation_recovery_selected", "insert hello there"}, true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.recovery.remember("a1b2c3d4", "hello there", w.first);
    // The offer is made at age zero, so it is valid in every row that has one. The row pressed
    // after 21 seconds therefore tests that the press decides again and does not rely on the
    // earlier answer.
    if (row.offered) w.recovery.prepare(w.first);
    w.submissionInFlight = row.inFlight;
    w.recording = row.recording;
    if (row.focus == Focus::first) w.focused = w.first;
    if (row.focus == Focus::other) w.focused = w.other;
    // Moved without running the loop, so the expiry has not taken it yet.
    w.world.scheduler().advance(seconds(row.pressedAfter));
    // Counts messages of all tags, because one refusal is logged under the feedback tag. The press
    // must add exactly one line, whichever tag it uses.
    const std::size_t before = w.diagnostics.messages().size();

    w.recovery.useLastDictation();

    const auto all = w.diagnostics.messages();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_TRUE(all.back().starts_with(row.line)) << all.back();
    // The whole list is compared, so a refusal must leave the recording, the volume and the
    // destination untouched. An accepted press must begin its attempt before the old recording is
    // discarded, and insert last.
    EXPECT_EQ(w.steps, row.steps);
    EXPECT_EQ(w.recovery.activeCandidate().has_value(), row.offered && !row.offerWithdrawn);
    EXPECT_EQ(w.recovery.actionAvailable(), row.offered && !row.offerWithdrawn);
    EXPECT_EQ(w.recovery.candidate().has_value(), row.remembered);
    if (!row.steps.empty()) {
      // A fresh attempt, never the earlier dictation's id.
      ASSERT_EQ(w.attempts.size(), 1u);
      EXPECT_EQ(w.attempts[0].size(), 8u);
      EXPECT_NE(w.attempts[0], "a1b2c3d4");
      EXPECT_EQ(w.insertedAttempts, w.attempts) << "the insertion is the attempt that began";
      // The full line can only be put together here, since it contains the new attempt's id. The
      // 2000 milliseconds are the row's two seconds.
      EXPECT_EQ(all.back(), "[LastDictationRecovery] action=use_requested id=" + w.attempts[0] +
                                " reason=exact_element ageMilliseconds=2000");
    }
  }
}

// Ages count from the moment of remembering, not from the last check: after 3 s and another 2 s
// the log reads 3000 and then 5000. A refused check does not restart the window.
TEST(LastDictationRecovery, ARefusalOtherThanAgeKeepsTheDictationForTheRightField) {
  World w;
  w.recovery.remember("a1b2c3d4", "hello", w.first);
  w.advance(3s);
  w.recovery.prepare(w.other);
  EXPECT_FALSE(w.recovery.activeCandidate());
  EXPECT_TRUE(w.recovery.candidate());
  w.advance(2s);
  w.recovery.prepare(w.recreatedFirst);
  ASSERT_TRUE(w.recovery.activeCandidate());
  EXPECT_EQ(w.recovery.activeCandidate()->insertionAttemptID, "a1b2c3d4");
  // The next activation withdraws the offer before deciding again.
  w.recovery.prepare(w.other);
  EXPECT_FALSE(w.recovery.activeCandidate());
  // Three checks but only two changes: the first refusal found no offer to withdraw, so the host
  // was not told.
  EXPECT_EQ(w.actionChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(w.lines(), (std::vector<std::string>{
                           "[LastDictationRecovery] action=remembered windowSeconds=20 characters=5 "
                           "hasAXIdentifier=false hasDOMIdentifier=false",
                           "[LastDictationRecovery] action=eligibility available=false reason=window_changed "
                           "ageMilliseconds=3000",
                           "[LastDictationRecovery] action=eligibility available=true reason=geometry_fallback "
                           "ageMilliseconds=5000",
                           "[LastDictationRecovery] action=eligibility available=false reason=window_changed "
                           "ageMilliseconds=5000",
                       }));
}

TEST(LastDictationRecovery, ExpiresOnTheVirtualClockAndAStaleExpiryDoesNothing) {
  {
    World w;
    w.recovery.remember("first", "one", w.first);
    w.recovery.prepare(w.first);
    w.advance(seconds(19.9));
    EXPECT_TRUE(w.recovery.candidate());
    EXPECT_TRUE(w.recovery.expiryTask());
    // Completes the 20 seconds after the 19.9 above. The expiry has to clear the dictation, the
    // offer and its own task handle together.
    w.advance(seconds(0.1));
    EXPECT_FALSE(w.recovery.candidate());
    EXPECT_FALSE(w.recovery.activeCandidate());
    EXPECT_FALSE(w.recovery.expiryTask());
    EXPECT_EQ(w.actionChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.lines().back(), "[LastDictationRecovery] action=expired windowSeconds=20");
  }
  {
    // The first expiry falls due but has not run when a newer dictation is
    // remembered: it must not take the newer one, which keeps its own window.
    World w;
    w.recovery.remember("first", "one", w.first);
    // Only the clock moves here. The first expiry is now due, and it runs in the drain that
    // follows the second remember.
    w.world.scheduler().advance(20s);
    w.recovery.remember("second", "two", w.first);
    w.drain();
    ASSERT_TRUE(w.recovery.candidate());
    EXPECT_EQ(w.recovery.candidate()->insertionAttemptID, "second");
    w.advance(seconds(19.9));
    EXPECT_TRUE(w.recovery.candidate());
    w.advance(seconds(0.1));
    EXPECT_FALSE(w.recovery.candidate());
    // Only the second dictation's expiry logs, at 40 s on the clock; the stale one passes
    // silently.
    EXPECT_EQ(w.diagnostics.messages("[LastDictationRecovery] action=expired").size(), 1u);
  }
  {
    // Forgotten, then remembered again before the old expiry runs.
    World w;
    w.recovery.remember("first", "one", w.first);
    // The first window would end at 20 s. The second dictation is remembered at 10 s, so it must
    // survive the check at 20 s and be gone at 30 s.
    w.advance(10s);
    w.recovery.forget();
    w.recovery.remember("second", "two", w.first);
    w.advance(10s);
    EXPECT_TRUE(w.recovery.candidate()) << "the first window's end is not the second's";
    w.advance(10s);
    EXPECT_FALSE(w.recovery.candidate());
  }
}

TEST(LastDictationRecovery, AnEmptyTranscriptLeavesTheEarlierDictationAndItsExpiry) {
  World w;
  w.recovery.remember("first", "one", w.first);
  // Generation and task are captured so that the refused call can be shown to leave both alone.
  // Had it restarted the expiry, the first dictation would outlive its own 20 seconds, here 5 s
  // plus 15 s.
  const auto generation = w.recovery.generation();
  const auto task = w.recovery.expiryTask();
  w.advance(5s);
  w.recovery.remember("second", "", w.other);
  EXPECT_EQ(w.recovery.candidate()->insertionAttemptID, "first");
  EXPECT_EQ(w.recovery.generation(), generation);
  EXPECT_EQ(w.recovery.expiryTask(), task);
  EXPECT_EQ(w.lines().size(), 1u);
  w.advance(15s);
  EXPECT_FALSE(w.recovery.candidate()) << "the first dictation's expiry still runs";
}

// Two conditions must hold together: the id is that of the remembered attempt, and the action is
// finishTick or submit. An unconfirmed or unsafe paste keeps the dictation, since the user may
// still need it.
TEST(LastDictationRecovery, OnlyAConfirmedPasteOfTheSameAttemptForgets) {
  const struct {
    const char* attemptID;
    Action action;
    bool forgotten;
  } rows[] = {
      {"a1b2c3d4", Action::finishTick, true},       {"a1b2c3d4", Action::submit, true},
      {"a1b2c3d4", Action::leaveForUser, false},    {"a1b2c3d4", Action::failUnconfirmed, false},
      {"a1b2c3d4", Action::failUnsafe, false},      {"ffff0000", Action::finishTick, false},
      {"ffff0000", Action::submit, false},          {"", Action::finishTick, false},
  };
  for (const auto& row : rows) {
    World w;
    w.recovery.remember("a1b2c3d4", "hello", w.first);
    w.recovery.forgetConfirmed(row.attemptID, row.action);
    EXPECT_EQ(!w.recovery.candidate(), row.forgotten) << row.attemptID << ' ' << caseName(row.action);
    EXPECT_EQ(w.diagnostics.messages("[LastDictationRecovery] action=cleared"),
              row.forgotten ? std::vector<std::string>{"[LastDictationRecovery] action=cleared "
                                                       "reason=insertion_confirmed id=a1b2c3d4"}
                            : std::vector<std::string>{});
    // A forgotten dictation never expires later; a kept one does.
    w.advance(20s);
    EXPECT_EQ(w.diagnostics.messages("[LastDictationRecovery] action=expired").size(), row.forgotten ? 0u : 1u);
  }
  // With nothing remembered, a confirmation must not log a clearing that did not happen.
  World w;
  w.recovery.forgetConfirmed("a1b2c3d4", Action::finishTick);
  EXPECT_TRUE(w.lines().empty()) << "nothing remembered, nothing to clear";
}

TEST(LastDictationRecovery, IdentitiesThatSayNothingAreRefusedWithoutHarm) {
  World w;
  // A target that was never read and one that reads as nothing at all.
  w.recovery.remember("a1b2c3d4", "hello", std::nullopt);
  // Element 99 has no entry in the map, so both the remembered and the current identity are blank.
  // Two blanks are equal, yet they must not count as a match.
  w.recovery.prepare(AXElement{99, 0});
  EXPECT_FALSE(w.recovery.activeCandidate());
  EXPECT_TRUE(w.recovery.candidate()) << "the transcript is kept for the menu and the window";
  w.identities[42] = {};
  // Replaces the earlier dictation. This time the check is made on the same element, but the
  // process is compared first, so the exact match never comes into play.
  w.recovery.remember("b1b2c3d4", "again", AXElement{42, 0});
  w.recovery.prepare(AXElement{42, 0});
  EXPECT_FALSE(w.recovery.activeCandidate()) << "the same element without a process is no proof";
  EXPECT_EQ(w.recovery.candidate()->insertionAttemptID, "b1b2c3d4");
  const auto refusals = w.diagnostics.messages("[LastDictationRecovery] action=eligibility");
  // Both refusals carry age 0 because the clock never moves in this test.
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& line : refusals) {
    EXPECT_EQ(line, "[LastDictationRecovery] action=eligibility available=false reason=process_changed "
                    "ageMilliseconds=0");
  }
}

TEST(LastDictationRecovery, TheInteractionResetWithdrawsOnlyTheOffer) {
  World w;
  w.recovery.remember("a1b2c3d4", "hello", w.first);
  w.recovery.prepare(w.first);
  w.recovery.withdrawOffer();
  // The second call finds no offer and must not notify the host again.
  w.recovery.withdrawOffer();
  EXPECT_FALSE(w.recovery.activeCandidate());
  EXPECT_TRUE(w.recovery.candidate());
  EXPECT_EQ(w.actionChanges, (std::vector<bool>{true, false})) << "the bubble hears of changes only";
}

// Outcomes are matched by their exact text. The two inserted forms count as observed, the three
// that were posted but not verified as unconfirmed, and any other text in the table as failed,
// including one that differs only in case. The log line depends on the source alone: only the
// last-dictation recovery writes it, not the session history recovery.
TEST(LastDictationRecovery, AnOutcomeSettlesItsAttemptsTraceAndLogsRecoveredInsertions) {
  const struct {
    const char* outcome;
    Source source;
    const char* traceOutcome;
    bool logged;
  } rows[] = {
      {"inserted", Source::liveDictation, "observed_inserted", false},
      {"inserted_and_submission_requested", Source::liveDictation, "observed_inserted", false},
      {"terminal_return_posted_without_paste_verification", Source::liveDictation, "events_posted_unconfirmed",
       false},
      {"left_for_user_unconfirmed", Source::sessionHistoryRecovery, "events_posted_unconfirmed", false},
      {"paste_unconfirmed", Source::lastDictationRecovery, "events_posted_unconfirmed", true},
      {"paste_unsafe", Source::lastDictationRecovery, "failed", true},
      {"", Source::liveDictation, "failed", false},
      {"Inserted", Source::liveDictation, "failed", false},
  };
  for (const auto& row : rows) {
    World w;
    // The test keeps its own shared pointer, so it can still read the trace after the transcript
    // has let go of it.
    auto trace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
    auto otherTrace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
    w.transcript.keepDeliveryTrace("a1b2c3d4", trace);
    w.transcript.keepDeliveryTrace("ffff0000", otherTrace);
    w.recovery.recordOutcome(row.source, "a1b2c3d4", row.outcome);
    const auto events = trace->snapshot().events;
    ASSERT_EQ(events.size(), 1u) << row.outcome;
    EXPECT_EQ(events[0].kind, "delivery_outcome");
    EXPECT_EQ(events[0].fields.at("request"), "a1b2c3d4");
    EXPECT_EQ(events[0].fields.at("outcome"), row.traceOutcome) << row.outcome;
    // Settling removes the trace from the kept ones, which is what makes the second report below
    // harmless: there is nothing left to add an event to.
    EXPECT_EQ(w.transcript.deliveryTraces().count("a1b2c3d4"), 0u);
    EXPECT_EQ(w.transcript.deliveryTraces().count("ffff0000"), 1u) << "another attempt's trace stays";
    EXPECT_TRUE(otherTrace->snapshot().events.empty());
    EXPECT_EQ(w.lines(), row.logged ? std::vector<std::string>{"[LastDictationRecovery] action=insert_outcome "
                                                               "id=a1b2c3d4 outcome=" +
                                                               std::string(row.outcome)}
                                    : std::vector<std::string>{});
    // A second report for the same attempt finds no trace and adds nothing.
    w.recovery.recordOutcome(row.source, "a1b2c3d4", "inserted");
    EXPECT_EQ(trace->snapshot().events.size(), 1u);
  }
}

TEST(LastDictationRecovery, TheMenuCopiesTheRecoverableTranscriptOnce) {
  World w;
  FakePasteboard pasteboard;
  // Starts with an image beside the text, so the test can tell a full replacement from a change to
  // the text item alone.
  pasteboard.setItems({{"public.png", "image bytes"}, {platform::kPlainTextType, "the user's"}});
  w.recovery.copyRecoverableTranscript(pasteboard);
  EXPECT_EQ(pasteboard.items().size(), 2u) << "nothing kept: the clipboard is untouched";

  w.transcript.setRecoverableTranscript("héllo wörld");
  EXPECT_EQ(w.recovery.recoverableTranscript(), "héllo wörld") << "what the menu asks about";
  w.recovery.copyRecoverableTranscript(pasteboard);
  ASSERT_EQ(pasteboard.items().size(), 1u);
  EXPECT_EQ(pasteboard.items()[0].types(), std::vector<std::string>{platform::kPlainTextType});
  EXPECT_EQ(pasteboard.string(), "héllo wörld");
  EXPECT_FALSE(w.transcript.recoverableTranscript());
  // The count is in characters, not bytes: the text has 11 characters but takes 13 bytes in UTF-8,
  // as é and ö need two each.
  EXPECT_EQ(w.diagnostics.messages("[TranscriptRecovery]"),
            std::vector<std::string>{"[TranscriptRecovery] copied characters=11"});

  // The first copy used up the recoverable transcript, so the second must not write. The change
  // count is what proves it, because writing the same text again would leave the string equal.
  const auto changes = pasteboard.changeCount();
  w.recovery.copyRecoverableTranscript(pasteboard);
  EXPECT_EQ(pasteboard.changeCount(), changes);
  EXPECT_EQ(pasteboard.string(), "héllo wörld");
}

}  // namespace
}  // namespace rz
