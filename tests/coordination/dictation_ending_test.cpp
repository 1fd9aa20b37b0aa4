// The end of a dictation driven by a fake coordinator: where a final text
// goes (saved field, opaque cursor, nowhere, history only), what a restored
// recording, a recovery offer, an automatic attempt and a failure do, and
// the inputs that must not paste: blank texts, a gone owner, a full trace map.
#include "coordination/DictationEnding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "coordination/InsertionFlow.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "recovery/AutomaticRecoveryAttempt.h"
#include "reporting/DictationFeedback.h"
#include "support/test_world.h"

namespace rz {
namespace {

// The lines of a table with "{id}" standing for the attempt's id.
std::vector<std::string> withID(std::vector<std::string> lines, const std::string& id) {
  // The lines arrive by value, so filling in an id changes this copy and the caller's table stays
  // as written.
  for (auto& line : lines) {
    // The search resumes behind the inserted id, not at its start, so replaced text is not scanned
    // again and the loop ends whatever the id contains. In "last_dictation:{id}:hello there" the
    // mark is found at 15, its 4 characters are replaced, and the next search starts at 15 plus
    // the id's length.
    for (auto at = line.find("{id}"); at != std::string::npos; at = line.find("{id}", at + id.size())) {
      line.replace(at, 4, id);
    }
  }
  return lines;
}

using namespace std::chrono_literals;
using Reason = DevelopmentTranscriptHistoryCaptureReason;
using Disposition = DevelopmentTranscriptHistoryDisposition;
using Transition = FeedbackFlow::RecordingTransition;
using Source = TranscriptInsertionSource;

// What one paste at an opaque cursor was handed. The target itself is left out, as the tests
// compare just the text and the attempt.
struct OpaquePaste {
  std::string text;
  std::string attemptID;
};

// Records every paste it is handed; finishes a saved-field paste only when
// the test says so.
struct RecordingTransaction final : TranscriptInsertionTransaction {
  std::vector<SavedFieldPaste> saved;
  std::vector<OpaquePaste> opaque;
  // Runs parallel to saved: entry i is the completion of paste i. Calling it is how a test lets
  // that paste end.
  std::vector<std::function<void()>> unfinished;
  // Keeps the completion instead of calling it, so the paste counts as running until the test
  // calls it. Calling it here would free the paste slot at once and hide whether the slot is held
  // in between.
  void insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished) override {
    saved.push_back(paste);
    unfinished.push_back(std::move(finished));
  }
  // This road is handed no completion, so nothing is left for a test to finish afterwards.
  void insertIntoOpaqueIBeam(const std::string& text, const OpaqueIBeamTarget&, const std::string& attemptID) override {
    opaque.push_back({text, attemptID});
  }
};

// The coordinator as plain fields: what it answers, and a journal of what
// it was asked to do. What a test never looks at answers none and journals
// nothing.
struct World final : DictationEndingHost {
  // Members are built in this order and destroyed in reverse, so the capture is in place before
  // the other members exist and outlives them.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  std::shared_ptr<TranscriptPresentation> transcript = std::make_shared<TranscriptPresentation>(
      DictationController::make(world.scheduler(), world.mainThread(), {}), DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
      world.clock());
  int pasteSlotChanges = 0;
  // The callback holds this object's address, so a World has to stay where it was built and must
  // not be copied or moved.
  InsertionFlow insertion{nullptr, [this] { ++pasteSlotChanges; }};
  std::shared_ptr<RecordingTransaction> transaction = std::make_shared<RecordingTransaction>();

  bool closingReturnedOriginal = false;
  bool restored = false;
  bool requiresUpdate = false;
  bool menuPresented = false;
  bool feedbackOwns = false;
  Transition transition = Transition::none;
  // Empty means that no field was captured. Together with an empty opaque target this is the "no
  // destination" case.
  std::optional<EditableDestination> destinationField;
  // The product dictation's attempt, as its outcomes carry it.
  std::optional<DictationAttempt> attempt = DictationAttempt::startedWithoutGesture();
  std::optional<OpaqueIBeamTarget> opaque;
  // The trace of the live dictation. The recovery test compares against it to prove that a
  // recovery paste got a trace of its own.
  std::shared_ptr<DictationFeedbackTrace> liveTrace = std::make_shared<DictationFeedbackTrace>(1 << 20, nullptr);
  std::vector<std::string> journal;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> workflows;

  // Built after the fields its host answers from, and therefore destroyed before them. It is held
  // by pointer so that a test can reset it and leave queued work behind without an owner.
  std::unique_ptr<DictationEnding> ending =
      std::make_unique<DictationEnding>(*transcript, insertion, transaction, *this, world.scheduler(),
                                         world.mainThread());

  bool returnedOriginalClosing() override { return closingReturnedOriginal; }
  void keepReturnedOriginalFinal(const std::string& t) override { journal.push_back("returned_final:" + t); }
  void keepReturnedOriginalRecovery(const std::string&) override {}
  Transition feedbackTransition() override { return transition; }
  void beginDedicatedFeedbackRecording(const std::optional<std::string>& t) override {
    journal.push_back("begin_feedback:" + t.value_or("<none>"));
  }
  void resumeOriginalAfterCancelledEntry(const std::optional<std::string>&) override {}
  void restoreOriginalAfterFeedbackStartupFailure() override {}
  bool feedbackOwnsEnd() override { return feedbackOwns; }
  // Hands the text back unchanged, so what a test finds stored or pasted can be compared directly
  // with what it delivered.
  std::string terminalTranscript(const std::string& text) override { return text; }
  // Fixed words that differ from the delivered ones, so the history shows which of the two texts
  // was kept when feedback owns the end.
  std::string feedbackOriginalTranscript() override { return "original words"; }
  void clearModeOwnedRecordingExit() override {}
  bool feedbackMenuPresented() override { return menuPresented; }
  // The suffix makes the flag visible: ":original" for the original recording, ":live" otherwise.
  void deferRecoveryOffer(const std::string& m, bool original) override {
    journal.push_back("defer:" + m + (original ? ":original" : ":live"));
  }
  void retainFeedbackModeAcrossBoundary() override {}
  bool restoredDurableRecovery() override { return restored; }
  void restorePendingRecovery() override { journal.push_back("restore_pending"); }
  bool failureRequiresAppUpdate() override { return requiresUpdate; }
  std::shared_ptr<DictationFeedbackTrace> liveFeedbackTrace() override { return liveTrace; }
  uint64_t currentProviderSession() override { return 0; }
  void hideControlBubble() override { journal.push_back("hide_control"); }
  void hideSpeechBubble() override { journal.push_back("hide_speech"); }
  void setControlBubbleIdle() override { journal.push_back("idle"); }
  bool controlBubbleVisible() override { return false; }
  bool speechBubbleVisible() override { return false; }
  std::optional<std::string> speechBubblePhase() override { return std::nullopt; }
  platform::Point transcriptAnchor() override { return {}; }
  void showHistory(const std::string& t, platform::Point) override { journal.push_back("show_history:" + t); }
  void showRecoveryAttempt(const AutomaticRecoveryAttempt& a, platform::Point) override {
    journal.push_back("show_attempt:" + std::to_string(a.number));
  }
  void showRecoveryOffer(const std::string& m, platform::Point) override { journal.push_back("offer:" + m); }
  void showFinalTranscript(const std::string&) override {}
  std::optional<EditableDestination> destination() override { return destinationField; }
  std::optional<OpaqueIBeamTarget> opaqueIBeamTarget() override { return opaque; }
  bool sendIntentPending() override { return false; }
  std::optional<OnboardingPracticeAttempt> onboardingPractice() override { return std::nullopt; }
  // The element is not journaled. The id and the text are enough to tell which attempt became the
  // last dictation.
  void rememberLastDictation(const std::string& id, const std::string& t, const std::optional<AXElement>&) override {
    journal.push_back("last_dictation:" + id + ":" + t);
  }
  void recordLastDictationOutcome(Source s, const std::string&, const std::string& outcome) override {
    journal.push_back(std::string("last_outcome:") + rawText(s) + ":" + outcome);
  }
  void clearPendingRecording() override { journal.push_back("clear_pending"); }
  void clearInteractionState() override { journal.push_back("reset"); }
  void recordNotice(const std::string& t) override { notices.push_back(t); }
  void presentDictationError(const std::string& t) override { journal.push_back("error_card:" + t); }
  void beep() override { journal.push_back("beep"); }
  void finishHistoryOnlyAnalytics() override { journal.push_back("history_only_analytics"); }
  void failDictation(const std::string& stage) override { journal.push_back("fail:" + stage); }
  void dictationCompleted() override { journal.push_back("completed"); }
  void requireAppUpdate() override { journal.push_back("require_update"); }
  void endWorkflow(const std::string& id, const std::string& outcome) override { workflows.emplace_back(id, outcome); }
  // Read from the simulated clock that the transcript also uses, so time measured here does not
  // depend on how fast the test runs.
  double systemUptime() override { return world.clock().systemUptimeSeconds(); }

  // A field with recognisable values in each property a paste copies: process 412, window 77,
  // selection 3 and 5. The final-text test looks for the same numbers in the paste, so a dropped
  // or swapped value shows up.
  EditableDestination field() const {
    EditableDestination d;
    d.target = AXElement{};
    d.capturedProcessIdentifier = 412;
    d.windowIdentity = 77;
    d.activationSelection = std::make_pair<int64_t, int64_t>(3, 5);
    return d;
  }
  // Texts in the order the history holds them, newest first.
  std::vector<std::string> history() const {
    std::vector<std::string> texts;
    for (const auto& entry : transcript->history().entries) texts.push_back(entry.transcript);
    return texts;
  }
  void drain() { world.drain(); }
  // Draining is passed along as the callback, so work that a due timer posts to the main thread
  // gets to run during the advance as well.
  void advance(platform::Duration by) {
    world.scheduler().advance(by, [&] { world.drain(); });
  }
  // Matches a whole entry, not a prefix: "offer" would not find "offer:No words.".
  bool journaled(const std::string& word) const {
    return std::find(journal.begin(), journal.end(), word) != journal.end();
  }
};

TEST(DictationEnding, HistoryKeepsTheNewestFifteenAndIgnoresBlankTexts) {
  World w;
  // One more than the history holds, so the last call has to push out "entry 1" and leaves 16 down
  // to 2.
  for (int i = 1; i <= 16; ++i) w.ending->rememberHistory("entry " + std::to_string(i), Reason::completed, Disposition::insertable);
  for (const char* blank : {"", "   ", "\n\t \r"}) w.ending->rememberHistory(blank, Reason::closed, Disposition::insertable);

  const auto texts = w.history();
  ASSERT_EQ(texts.size(), 15u);
  EXPECT_EQ(texts.front(), "entry 16");
  EXPECT_EQ(texts.back(), "entry 2");
  const auto lines = w.diagnostics.messages("[TranscriptHistory] action=stored");
  ASSERT_EQ(lines.size(), 16u) << "blank texts store and log nothing";
  // Index 14 is the fifteenth store, which just fills the history: 15 kept, none evicted. The
  // sixteenth at index 15 keeps the count at 15 and evicts one.
  EXPECT_EQ(lines[14], "[TranscriptHistory] action=stored reason=completed count=15 evicted=0 storage=encrypted_local");
  EXPECT_EQ(lines[15], "[TranscriptHistory] action=stored reason=completed count=15 evicted=1 storage=encrypted_local");
}

// Every road a live final text can take, by what the coordinator holds.
TEST(DictationEnding, AFinalTextGoesWhereTheDestinationSays) {
  // Long enough to show a cut anywhere on the way, since the journal, the history, the recoverable
  // text and the paste are each compared with the full 200,000 characters.
  const std::string longText(200000, 'w');
  struct Case {
    const char* name;
    std::string text;
    bool field;
    bool opaque;
    size_t savedPastes;
    size_t opaquePastes;
    std::vector<std::string> journal;
    std::vector<std::string> history;
    // Empty when nothing may be offered for recovery afterwards, which holds for the opaque paste
    // as well as for blank texts.
    std::optional<std::string> recoverable;
    // Empty when the delivery itself must not end the workflow. Otherwise it is the one outcome
    // reported for the attempt.
    std::optional<std::string> outcome;
  } cases[] = {
      {"saved field", "hello there", true, false, 1, 0,
       {"last_dictation:{id}:hello there"}, {"hello there"}, "hello there", std::nullopt},
      {"control characters reach the field as spoken", "tab\there\x01", true, false, 1, 0,
       {"last_dictation:{id}:tab\there\x01"}, {"tab\there\x01"}, "tab\there\x01", std::nullopt},
      {"very long text", longText, true, false, 1, 0, {"last_dictation:{id}:" + longText}, {longText}, longText,
       std::nullopt},
      {"opaque target wins over a field", "into the canvas", true, true, 0, 1, {}, {"into the canvas"}, std::nullopt,
       std::nullopt},
      {"no destination keeps the text", "kept words", false, false, 0, 0,
       {"beep", "fail:insertion_target", "last_outcome:live_dictation:destination_missing", "clear_pending", "idle",
        "reset"},
       {"kept words"}, "kept words", "destination_missing"},
      {"empty text closes", "", true, false, 0, 0,
       {"history_only_analytics", "hide_control", "hide_speech", "clear_pending", "idle", "reset", "completed"}, {},
       std::nullopt, "empty_completed_draft"},
      {"white space only pastes nothing", " \n\t ", true, false, 0, 0,
       {"history_only_analytics", "hide_control", "hide_speech", "clear_pending", "idle", "reset", "completed"}, {},
       std::nullopt, "empty_completed_draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so journal, history and pastes start out empty and no case sees
    // what the one before it left.
    World w;
    // Each attempt brings its own id, so the table writes "{id}" and the real one is filled in
    // when the journal is compared.
    const std::string id = w.attempt->id();
    if (c.field) w.destinationField = w.field();
    // The two targets are set independently. The opaque case sets both, which is what proves that
    // the opaque cursor takes precedence.
    if (c.opaque) w.opaque = OpaqueIBeamTarget{};

    w.ending->deliverFinalTranscript(c.text, *w.attempt);
    // A saved-field paste is queued as a task of its own and reaches the transaction only once the
    // main thread is drained. Without this line the paste counts below would be 0.
    w.drain();

    EXPECT_EQ(w.journal, withID(c.journal, id));
    EXPECT_EQ(w.history(), c.history);
    EXPECT_EQ(w.transcript->recoverableTranscript(), c.recoverable);
    // The counts are asserted, not merely expected, because the checks below take front() of these
    // lists, which is undefined on an empty one.
    ASSERT_EQ(w.transaction->saved.size(), c.savedPastes);
    ASSERT_EQ(w.transaction->opaque.size(), c.opaquePastes);
    if (c.savedPastes) {
      const auto& paste = w.transaction->saved.front();
      EXPECT_EQ(paste.text, c.text);
      EXPECT_EQ(paste.capturedProcessIdentifier, 412);
      EXPECT_EQ(paste.windowIdentity, 77u);
      EXPECT_EQ(paste.activationSelection, (std::pair<int64_t, int64_t>{3, 5}));
      EXPECT_EQ(paste.attemptID, id);
      EXPECT_EQ(paste.source, Source::liveDictation);
    }
    if (c.opaquePastes) {
      EXPECT_EQ(w.transaction->opaque.front().attemptID, id);
    }
    if (c.outcome) {
      EXPECT_EQ(w.workflows, (std::vector<std::pair<std::string, std::string>>{{id, *c.outcome}}));
    } else {
      EXPECT_TRUE(w.workflows.empty()) << "a paste leaves the clean-up to the transaction";
    }
  }
}

TEST(DictationEnding, ASavedFieldPasteOccupiesTheSlotUntilTheTransactionFinishes) {
  World w;
  w.destinationField = w.field();
  w.ending->insertTranscript("first", Source::liveDictation, *w.attempt);
  // The slot is taken as soon as the paste is requested, before the task has run, so a second
  // paste can already see that one is under way.
  ASSERT_TRUE(w.insertion.pasteInsertionTask());
  EXPECT_TRUE(w.transaction->saved.empty()) << "the paste runs as its own task";
  w.drain();
  ASSERT_EQ(w.transaction->saved.size(), 1u);
  // Still taken although the task has run: the transaction has been handed the paste but has not
  // reported its end.
  EXPECT_TRUE(w.insertion.pasteInsertionTask());

  // Stands for the transaction reporting its end, and this is what empties the slot.
  w.transaction->unfinished.front()();
  EXPECT_FALSE(w.insertion.pasteInsertionTask());

  // A paste called off before it ran hands nothing over and frees the slot.
  w.ending->insertTranscript("second", Source::liveDictation, *w.attempt);
  // Cancelled while still queued. The drain then hands nothing to the transaction, so the count
  // stays at the 1 of the first paste, and the slot is empty without any completion being called.
  w.insertion.pasteInsertionTask()->cancel();
  w.drain();
  EXPECT_EQ(w.transaction->saved.size(), 1u);
  EXPECT_FALSE(w.insertion.pasteInsertionTask());
}

TEST(DictationEnding, RecoverySourcesGetAFreshTraceAndNeverBecomeTheLastDictation) {
  for (const Source source : {Source::lastDictationRecovery, Source::sessionHistoryRecovery}) {
    SCOPED_TRACE(rawText(source));
    World w;
    w.destinationField = w.field();
    const auto attempt = DictationAttempt::lastDictationRecovery();
    const std::string& id = attempt.id();
    w.ending->insertTranscript("again", source, attempt);
    w.drain();
    // An empty journal means that no last_dictation entry was written: pasting a recovered text
    // again must not replace the remembered dictation.
    EXPECT_TRUE(w.journal.empty());
    ASSERT_EQ(w.transaction->saved.size(), 1u);
    EXPECT_EQ(w.transaction->saved.front().source, source);
    const auto& traces = w.transcript->deliveryTraces();
    ASSERT_EQ(traces.count(id), 1u);
    // Compares the trace objects, not their contents. Sharing the live trace would mix the events
    // of two deliveries.
    EXPECT_NE(traces.at(id), w.liveTrace);
    std::vector<std::string> kinds;
    for (const auto& event : traces.at(id)->snapshot().events) kinds.push_back(event.kind);
    // A recovered text has no recording of its own to observe, yet its new trace still opens with
    // a start and a terminal event before the delivery, so its events read in the same order as
    // those of a recording.
    EXPECT_EQ(kinds, (std::vector<std::string>{"recording_started", "terminal_callback", "delivery_requested"}));
  }
}

TEST(DictationEnding, AFullTraceMapIsCutOffBeforeTheNextDelivery) {
  World w;
  // With an opaque target the pastes arrive without a drain, so the loop can make all its
  // deliveries without waiting for a paste slot to clear.
  w.opaque = OpaqueIBeamTarget{};
  for (int i = 0; i < 64; ++i) {
    // Each call needs a new attempt, as the map is keyed by attempt id. Reusing one would leave
    // the map at a single entry and never fill it.
    w.ending->insertTranscript("word", Source::sessionHistoryRecovery, DictationAttempt::startedWithoutGesture());
  }
  ASSERT_EQ(w.transcript->deliveryTraces().size(), 64u);
  // Holds its own references, because the next delivery drops these traces from the map and their
  // last events are read after that.
  std::vector<std::shared_ptr<DictationFeedbackTrace>> kept;
  for (const auto& [id, trace] : w.transcript->deliveryTraces()) kept.push_back(trace);

  // The 65th delivery meets a map of 64. The old entries are closed and removed before the new
  // trace goes in, which leaves 1 entry and not 65.
  w.ending->insertTranscript("next", Source::liveDictation, *w.attempt);

  EXPECT_EQ(w.transcript->deliveryTraces().size(), 1u);
  EXPECT_EQ(w.transcript->deliveryTraces().count(w.attempt->id()), 1u);
  for (const auto& trace : kept) {
    const auto last = trace->snapshot().events.back();
    // Each dropped trace ends with an outcome of its own, so a delivery whose result was no longer
    // watched can be told from one that was simply never closed.
    EXPECT_EQ(last.kind, "delivery_outcome");
    EXPECT_EQ(last.fields.at("outcome"), "observation_cutoff");
  }
  EXPECT_EQ(w.transaction->opaque.size(), 65u) << "the cut-off loses no delivery";
}

TEST(DictationEnding, APageOnScreenStandsInOnlyForARecordingWithoutWords) {
  struct Case {
    const char* name;
    Disposition disposition;
    std::string live;
    std::string pasted;
    // Newest first. The page stays in the history even when it is pasted, so the case without
    // words ends with "older words" twice: equal texts are not merged.
    std::vector<std::string> history;
  } cases[] = {
      {"new words beat an insertable page", Disposition::insertable, "live words", "live words",
       {"live words", "older words"}},
      {"no words: the insertable page is pasted and stored again", Disposition::insertable, " \n", "older words",
       {"older words", "older words"}},
      {"incomplete entry", Disposition::incompleteRecording, "live words", "live words", {"live words", "older words"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.destinationField = w.field();
    w.ending->rememberHistory("older words", Reason::completed, c.disposition);
    // A page counts as on screen only with both an index and a visible history. Index 0 is the
    // newest entry, here the only one.
    w.transcript->history().selectedIndex = 0;
    w.transcript->setHistoryVisible(true);

    w.ending->deliverFinalTranscript(c.live, *w.attempt);
    w.drain();

    ASSERT_EQ(w.transaction->saved.size(), 1u);
    EXPECT_EQ(w.transaction->saved.front().text, c.pasted);
    EXPECT_EQ(w.history(), c.history);
  }
}

TEST(DictationEnding, HistoryOnlyAndFeedbackEndsStoreWithoutPasting) {
  struct Case {
    const char* name;
    bool historyOnly;
    bool feedbackOwns;
    std::string stored;
    std::string outcome;
    std::vector<std::string> journal;
  } cases[] = {
      {"history-only close", true, false, "closed words", "stored_in_session_history",
       {"history_only_analytics", "clear_pending", "idle", "reset", "completed"}},
      {"feedback owns the end", false, true, "original words", "stored_original_during_feedback_terminal",
       {"history_only_analytics", "clear_pending", "idle", "reset"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // A usable field is present in both cases, so the missing paste comes from the way the
    // recording ends and not from a missing destination.
    w.destinationField = w.field();
    w.feedbackOwns = c.feedbackOwns;
    if (c.historyOnly) w.transcript->setCompletionAction(DevelopmentBubbleCompletionAction::historyOnly);

    w.ending->deliverFinalTranscript("closed words", *w.attempt);
    w.drain();

    EXPECT_TRUE(w.transaction->saved.empty());
    // The two cases deliver the same words but store different ones: when feedback owns the end,
    // the original recording's text is kept and the delivered text is not.
    EXPECT_EQ(w.history(), std::vector<std::string>{c.stored});
    EXPECT_EQ(w.transcript->history().entries.front().reason, Reason::closed);
    // A history-only choice lasts for one recording. If it stayed set, the next dictation would go
    // to the history instead of its field.
    EXPECT_EQ(w.transcript->completionAction(), DevelopmentBubbleCompletionAction::done);
    EXPECT_EQ(w.journal, c.journal);
    EXPECT_EQ(w.workflows, (std::vector<std::pair<std::string, std::string>>{{w.attempt->id(), c.outcome}}));
  }
}

TEST(DictationEnding, FeedbackHandOffsTakeTheFinalTextBeforeAnythingIsStored) {
  struct Case {
    const char* name;
    bool returnedClosing;
    Transition transition;
    std::string journal;
  } cases[] = {
      {"returned original being closed", true, Transition::none, "returned_final:said"},
      {"original finalising for feedback", false, Transition::finalizingOriginal, "begin_feedback:said"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.destinationField = w.field();
    w.closingReturnedOriginal = c.returnedClosing;
    w.transition = c.transition;
    w.ending->deliverFinalTranscript("said", *w.attempt);
    w.drain();
    // The hand-off is the single entry: no clean-up, no analytics and no completion follow,
    // because the delivery stops once the text has been passed on.
    EXPECT_EQ(w.journal, std::vector<std::string>{c.journal});
    EXPECT_TRUE(w.history().empty());
    EXPECT_TRUE(w.transaction->saved.empty());
  }
}

TEST(DictationEnding, ARestoredRecordingGoesToHistoryAndAsksForTheNextLater) {
  World w;
  w.destinationField = w.field();
  w.restored = true;
  w.ending->deliverFinalTranscript("from last night", DictationAttempt::restoredRecording());
  w.drain();

  EXPECT_EQ(w.history(), std::vector<std::string>{"from last night"});
  EXPECT_TRUE(w.transaction->saved.empty());
  EXPECT_EQ(w.journal, std::vector<std::string>{"show_history:from last night"});
  // The two steps bracket the delay: nothing after 1900 ms, exactly one request after 2100 ms. A
  // changed delay has to stay between them or this test has to change with it.
  w.advance(1900ms);
  EXPECT_FALSE(w.journaled("restore_pending"));
  w.advance(200ms);
  EXPECT_EQ(std::count(w.journal.begin(), w.journal.end(), "restore_pending"), 1);

  // An owner gone before the follow-up asks for nothing.
  World gone;
  gone.restored = true;
  gone.ending->deliverFinalTranscript("also restored", DictationAttempt::restoredRecording());
  // Reset before any time has passed, so the follow-up is still pending when its owner goes. The 3
  // s that follow are well beyond the point where it would have fired.
  gone.ending.reset();
  gone.advance(3s);
  EXPECT_FALSE(gone.journaled("restore_pending"));
}

TEST(DictationEnding, APasteOfAGoneOwnerNeverStarts) {
  World w;
  w.destinationField = w.field();
  w.ending->insertTranscript("late", Source::liveDictation, *w.attempt);
  // The paste is queued but has not run yet. The drain then meets a task whose owner no longer
  // exists, and that task must do nothing.
  w.ending.reset();
  w.drain();
  EXPECT_TRUE(w.transaction->saved.empty());
}

TEST(DictationEnding, ARecoveryOfferIsHeldWhileTheFeedbackMenuIsShown) {
  struct Case {
    const char* name;
    bool menu;
    // Decides the flag of the deferred offer: finalizingOriginal defers it for the original
    // recording, none for the live one.
    Transition transition;
    std::vector<std::string> journal;
    std::vector<std::string> notices;
  } cases[] = {
      {"menu shown for the original", true, Transition::finalizingOriginal, {"defer:No words.:original"}, {}},
      {"menu shown", true, Transition::none, {"defer:No words.:live"}, {}},
      {"offered", false, Transition::none, {"hide_control", "offer:No words.", "beep"},
       {"No words were recognized. Use Retry or Discard in the speech bubble.", "No words."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.destinationField = w.field();
    w.menuPresented = c.menu;
    w.transition = c.transition;
    w.ending->presentRecoveryAvailable("No words.", *w.attempt);
    EXPECT_EQ(w.journal, c.journal);
    EXPECT_EQ(w.notices, c.notices);
    // Retry and Discard are still to be chosen at this point, so ending the workflow here would
    // close an attempt that may yet deliver text.
    EXPECT_TRUE(w.workflows.empty()) << "the recording stays open";
    // A held offer is silent. The offered one beeps under the attempt's id, unlike the beep of a
    // failure, which names no attempt.
    if (!c.menu) {
      EXPECT_EQ(w.diagnostics.messages("[Beep]"),
                std::vector<std::string>{"[Beep] reason=empty_transcript_recovery_available attempt=" +
                                         w.attempt->id()});
    }
  }
}

TEST(DictationEnding, AnOfferShownAgainKeepsItsWordsOrFallsBackToTheGeneralOnes) {
  struct Case {
    const char* name;
    // Offers made one after another before the repeat. With two of them the later one must win,
    // and with none the general words are used.
    std::vector<std::string> offers;
    std::string shownAgain;
  } cases[] = {
      {"never shown (held behind the menu)", {},
       "offer:Your recording is saved. Try again when you\u2019re ready, or choose Discard."},
      {"one offer", {"No words."}, "offer:No words."},
      {"the later offer", {"No words.", "Still couldn\u2019t connect. Retry or Discard."},
       "offer:Still couldn\u2019t connect. Retry or Discard."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    for (const auto& offer : c.offers) w.ending->presentRecoveryAvailable(offer, *w.attempt);
    // Drops what the first offers wrote, so the single entry expected below also proves that a
    // repeat neither beeps nor hides the control bubble again.
    w.journal.clear();
    w.ending->presentRecoveryOfferAgain();
    EXPECT_EQ(w.journal, std::vector<std::string>{c.shownAgain});
  }
}

TEST(DictationEnding, AnAutomaticAttemptIsShownUnlessTheMenuIsUp) {
  for (const bool menu : {false, true}) {
    SCOPED_TRACE(menu ? "menu" : "no menu");
    World w;
    w.menuPresented = menu;
    w.ending->presentAutomaticRecoveryAttempt(AutomaticRecoveryAttempt{2});
    if (menu) {
      // Nothing is shown and nothing is deferred through the host. The log line is the only sign
      // of the attempt.
      EXPECT_TRUE(w.journal.empty());
      EXPECT_EQ(w.diagnostics.messages("[FeedbackRecovery]"),
                std::vector<std::string>{"[FeedbackRecovery] action=automatic_presentation_deferred attempt=2"});
    } else {
      EXPECT_EQ(w.journal, (std::vector<std::string>{"hide_control", "show_attempt:2"}));
      EXPECT_EQ(w.diagnostics.messages("[RecoveryPresentation]"),
                std::vector<std::string>{"[RecoveryPresentation] action=automatic_attempt attempt=2 limit=3 "
                                         "activeSurface=speech_bubble primaryVisible=false"});
    }
  }
}

TEST(DictationEnding, AFailureKeepsTheSpokenTextAndOnlyAnUpdateRefusalIsSilent) {
  struct Case {
    const char* name;
    bool requiresUpdate;
    // What follows the clean-up shared by both cases. An ordinary failure beeps and shows its
    // message, while a required update hides the speech bubble and asks for the update instead.
    std::vector<std::string> tail;
    std::string outcomeLine;
  } cases[] = {
      {"ordinary failure", false, {"beep", "error_card:Network lost."},
       "[DictationOutcome] id={id} outcome=failed stage=audio_or_transcription recoverable=false"},
      {"update required", true, {"hide_speech", "require_update"},
       "[DictationOutcome] id={id} outcome=failed stage=audio_or_transcription recoverable=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.requiresUpdate = c.requiresUpdate;
    const std::string id = w.attempt->id();
    // The failure carries a message but no transcript, so the words kept in the history can come
    // only from what the provider had heard so far.
    w.transcript->setCurrentProviderTranscript("half a sentence");

    w.ending->handleDictationFailure("Network lost.", *w.attempt);

    EXPECT_EQ(w.history(), std::vector<std::string>{"half a sentence"});
    // The order matters as much as the entries: the failure is reported and the recording cleaned
    // up first, and only then does the case's own tail reach the user.
    std::vector<std::string> expected{"fail:audio_or_transcription", "clear_pending", "idle", "reset"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(w.journal, expected);
    EXPECT_EQ(w.diagnostics.messages("[DictationOutcome]"), withID({c.outcomeLine}, id));
    // The failure's beep is played without an attempt: it sounds for the
    // failure, not for the dictation it ends.
    EXPECT_EQ(w.diagnostics.messages("[Beep]"),
              c.requiresUpdate ? std::vector<std::string>{}
                               : std::vector<std::string>{"[Beep] reason=dictation_failure attempt=none"});
    // The failure ends the workflow of the attempt it carries, also when
    // the service refused the build.
    EXPECT_EQ(w.workflows, (std::vector<std::pair<std::string, std::string>>{{id, "audio_or_transcription_failed"}}));
  }
}

TEST(DictationEnding, TheCompletionLineNeedsAnObservationAndNeverGoesNegative) {
  World w;
  // Without an observation there is no id, action or start time to report, so no line is written.
  w.ending->recordCompletionPresentation("provider_final", std::nullopt, "terminal_callback");
  EXPECT_TRUE(w.diagnostics.messages("[CompletionPresentation]").empty());

  // The observation's time, 1e12, lies far ahead of the simulated clock, so the plain difference
  // would be negative and the line must show 0. Its session is 9 while the host reports 0 as the
  // current one, hence providerSessionCurrent=false, and the absent bubble phase is written as
  // "unavailable".
  CompletionPresentationObservation future{"obs1", DevelopmentBubbleCompletionAction::historyOnly, 9, 1e12};
  w.ending->recordCompletionPresentation("recovery_presented", future, "intentional_reappearance");
  EXPECT_EQ(w.diagnostics.messages("[CompletionPresentation]"),
            std::vector<std::string>{"[CompletionPresentation] id=obs1 stage=recovery_presented action=history_only "
                                     "providerSession=9 providerSessionCurrent=false elapsedMs=0 primaryVisible=false "
                                     "transcriptVisible=false transcriptPhase=unavailable "
                                     "result=intentional_reappearance"});
}

}  // namespace
}  // namespace rz
