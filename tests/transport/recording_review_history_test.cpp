// Local undo and redo of a recording review as recorded sequences, their
// refusals and limits, and the feedback continuation that carries the draft
// and its history into another recording.

#include <gtest/gtest.h>

#include <algorithm>

#include "transport/review_test_support.h"
#include "speechstream/DraftHistoryTrim.h"

namespace rz::test {
namespace {

using Origin = LocalRecordingTrace::PresentationOrigin;

// An undo offer as (id, before, corrected), or a withdrawal.
using Undo = std::optional<CorrectionUndo>;

// Runs each test against a review built without a reviewer, so completed speech alone makes the
// changes. The helpers flatten the offers gathered in the shared record into plain lists, which
// lets a test compare their exact order and count.
class RecordingReviewHistoryTest : public LocalReviewFixture {
 protected:
  void SetUp() override { review = makeReview(kSession, /*withReviewer=*/false); }

  // Checks the session of each offer while converting it, so it suits only reviews made with
  // kSession. A withdrawal keeps its place in the list, so a test can tell "withdrawn, then
  // offered" from "offered".
  std::vector<Undo> undoOffers() const {
    std::vector<Undo> result;
    for (const auto& offer : record->undoOffers) {
      if (offer) {
        EXPECT_EQ(offer->sessionID, kSession);
        result.push_back(offer->correction);
      } else {
        result.push_back(std::nullopt);
      }
    }
    return result;
  }
  // The redo offers as their ids, "" for a withdrawal.
  std::vector<std::string> redoOffers() const {
    std::vector<std::string> result;
    for (const auto& offer : record->redoOffers) result.push_back(offer ? offer->id : "");
    return result;
  }
  // Clears only offers and publications. Trace events, diagnostics and retired tasks keep growing,
  // which is why a test can check those for its whole run at the end.
  void forget() {
    record->undoOffers.clear();
    record->redoOffers.clear();
    record->published.clear();
  }
};

// Follows one counter through every step: the two turns take ids 1 and 2, the undo offers the
// remaining change as 3, and the redo offers its change as 4. Each step therefore makes the id
// shown before it stale.
TEST_F(RecordingReviewHistoryTest, TurnsUndoRedoAndNewSpeechAsOneRecordedSequence) {
  speak(*review, "hello there.", "hello there.");
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{CorrectionUndo{1, "", "hello there."}}));
  // Redo withdrawals are reported even when no redo was on offer, so a single turn yields several.
  // Undo withdrawals are reported only when an offer was showing, as the undo list above holds
  // none.
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{"", "", "", ""}));
  forget();

  speak(*review, "hello there. how are you.", "how are you.");
  // The offer for change 1 is withdrawn before change 2 is offered, so the user can't undo against
  // a draft that is already moving on.
  EXPECT_EQ(undoOffers(),
            (std::vector<Undo>{std::nullopt, CorrectionUndo{2, "hello there.", "hello there. how are you."}}));
  // The fields are the earlier drafts from oldest to newest, the current draft, and the redo
  // entries. The current draft is not repeated among the earlier ones.
  EXPECT_EQ(packagedHistory(*review),
            (PackagedHistory{{"", "hello there."}, "hello there. how are you.", {}}));
  forget();

  ASSERT_TRUE(review->undoCorrection(2, 0));
  // The undo moves the current draft into redo and makes the newest earlier draft current. Here
  // {"", "hello there."} shrinks to {""}, and "hello there." becomes the presentation.
  const auto undone = packagedHistory(*review);
  ASSERT_EQ(undone.redo.size(), 1u);
  const auto redoID = undone.redo[0].id;
  EXPECT_EQ(redoID.size(), 36u);
  EXPECT_TRUE(std::none_of(redoID.begin(), redoID.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      << "redo ids are lower-case UUIDs";
  EXPECT_EQ(undone.redo[0].text, "hello there. how are you.");
  EXPECT_EQ(undone.earlier, std::vector<std::string>{""});
  EXPECT_EQ(undone.current, "hello there.");
  EXPECT_EQ(review->presentation(), "hello there.");
  EXPECT_EQ(record->published,
            (std::vector<ReviewRecord::Publication>{
                {"hello there.", Origin{LocalRecordingSource::user, "user_undo", std::nullopt}}}));
  // The change first offered as 1 comes back under the new id 3, so a late tap on the old offer
  // can't match it.
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{CorrectionUndo{3, "", "hello there."}}));
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{redoID}));
  forget();

  // Redo is the exact reverse: the history returns to what it was before the undo, the redo list
  // empties, and only the offered id has moved on, to 4.
  ASSERT_TRUE(review->redoLastChange(redoID));
  EXPECT_EQ(packagedHistory(*review),
            (PackagedHistory{{"", "hello there."}, "hello there. how are you.", {}}));
  EXPECT_EQ(record->published,
            (std::vector<ReviewRecord::Publication>{
                {"hello there. how are you.", Origin{LocalRecordingSource::user, "user_redo", std::nullopt}}}));
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{CorrectionUndo{4, "hello there.", "hello there. how are you."}}));
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{""}));
  forget();

  // Undo again, then new speech ends the redo.
  ASSERT_TRUE(review->undoCorrection(4, 0));
  ASSERT_TRUE(record->lastRedo());
  const auto secondRedoID = record->lastRedo()->id;
  // Each undo creates a redo entry with a fresh id, even when it holds the same text, so an id
  // from an earlier round can't be replayed.
  EXPECT_NE(secondRedoID, redoID);
  forget();
  // The start of speech is enough. It carries no words yet, but it already drops the redo entries
  // and withdraws both offers.
  review->consume(event("speechStart", ""));
  EXPECT_TRUE(packagedHistory(*review).redo.empty());
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{std::nullopt}));
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{""}));
  EXPECT_FALSE(review->redoLastChange(secondRedoID));

  // For an undo the trace carries the change id that was passed in, and for a redo the redo id.
  // The refused redo just above leaves no event.
  EXPECT_EQ(traceEvents(), (std::vector<DictationFeedbackTraceEvent>{
                               {"undo", {{"text", "hello there."}, {"correction", "2"}}},
                               {"redo", {{"text", "hello there. how are you."}, {"correction", redoID}}},
                               {"undo", {{"text", "hello there."}, {"correction", "4"}}},
                           }));
  // The depth counts the earlier drafts that can still be undone: 1 and 2 after the turns, 1 after
  // the undo, and 2 again after the redo. The refused redo and the speech start log nothing under
  // this prefix.
  EXPECT_EQ(diagnostics.messages("[Draft"),
            (std::vector<std::string>{
                "[DraftUndo] phase=recorded session=41 kind=speech depth=1",
                "[DraftUndo] phase=recorded session=41 kind=speech depth=2",
                "[DraftUndo] phase=restored session=41 change=2 depth=1 staleTasksRetired=0 archiveWritten=false",
                "[DraftRedo] phase=restored session=41 redoDepth=0 depth=2 inferenceRequested=false",
                "[DraftUndo] phase=restored session=41 change=4 depth=1 staleTasksRetired=0 archiveWritten=false",
            }));
}

TEST_F(RecordingReviewHistoryTest, TheSameCompletedTextTwiceIsOneChange) {
  speak(*review, "hello there.", "hello there.");
  forget();
  // A repeated completion with unchanged text must not add a history step, or the user would have
  // to press undo twice to see any difference. The offer on screen is left alone too, neither
  // withdrawn nor made again.
  review->consume(event("speechComplete", "hello there.", "hello there."));
  EXPECT_EQ(packagedHistory(*review), (PackagedHistory{{""}, "hello there.", {}}));
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{}));
  EXPECT_EQ(diagnostics.messages("[DraftUndo]").size(), 1u);
}

TEST_F(RecordingReviewHistoryTest, TheSameWordsInAnotherNormalisationFormAreNoChange) {
  // U+00E9 is one code point, while the repeat below uses "e" followed by U+0301. The bytes differ
  // although the text reads the same, so a plain byte comparison would record a second change.
  speak(*review, "caf\u00E9 open.", "caf\u00E9 open.");
  forget();
  // The provider repeats the words with the accent as a combining mark.
  review->consume(event("speechComplete", "cafe\u0301 open.", "cafe\u0301 open."));
  EXPECT_EQ(packagedHistory(*review).earlier, std::vector<std::string>{""});
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{})) << "the shown undo offer stays";
  EXPECT_EQ(diagnostics.messages("[DraftUndo]").size(), 1u);
}

TEST_F(RecordingReviewHistoryTest, UndoRetiresReviewsInFlightAndTheirAnswersAreDropped) {
  // The fixture's review has no reviewer, so this test builds one that does and can have a task in
  // flight.
  review = makeReview(kSession);
  speak(*review, "we meet at 5.", "we meet at 5.");
  run();
  ASSERT_EQ(reviewer->calls.size(), 1u);
  ASSERT_TRUE(record->lastUndo());
  // Undoing the only change goes back to the empty draft and retires review task 1, which was
  // asked about the text that is now gone.
  ASSERT_TRUE(review->undoCorrection(record->lastUndo()->correction.id, 0));
  EXPECT_EQ(record->retired, std::vector<uint64_t>{1});
  // The undone empty draft is what the user left, not the opening words.
  EXPECT_EQ(review->availableTextForExplicitFinish("we meet at 5."), std::nullopt);
  // The answer arrives after its task was retired. It must not bring words back into the emptied
  // draft, and the trace records it as cancelled rather than applied.
  reviewer->answer(0, "We meet at five.");
  run();
  EXPECT_EQ(review->presentation(), "");
  EXPECT_EQ(traceEvents().back().kind, "review_cancelled");
  EXPECT_EQ(diagnostics.messages("[DraftUndo] phase=restored").at(0),
            "[DraftUndo] phase=restored session=41 change=1 depth=0 staleTasksRetired=1 archiveWritten=false");
}

// Every refusal answers false and changes nothing.
TEST_F(RecordingReviewHistoryTest, RefusalsChangeNothing) {
  // One row of the table: arrange brings a fresh review into the state to test, and attempt makes
  // the call and returns its answer, which has to be false.
  struct Case {
    const char* name;
    std::function<void(DictationRecordingReview&, ReviewRecord&)> arrange;
    std::function<bool(DictationRecordingReview&)> attempt;
  };
  // Leaves change 2 as the current undo offer, so the rows that build on it and pass id 2 are
  // refused for their state and not for a wrong id.
  const auto twoTurns = [](DictationRecordingReview& r, ReviewRecord&) {
    speak(r, "hello there.", "hello there.");
    speak(r, "hello there. how are you.", "how are you.");
  };
  const auto undone = [twoTurns](DictationRecordingReview& r, ReviewRecord& rec) {
    twoTurns(r, rec);
    // ASSERT_TRUE returns from this lambda only, which is allowed because it returns void. The
    // test itself carries on after a failure here, with the failure recorded.
    ASSERT_TRUE(r.undoCorrection(2, 0));
  };
  const std::vector<Case> cases = {
      {"stale undo id", twoTurns, [](DictationRecordingReview& r) { return r.undoCorrection(1, 0); }},
      {"foreign undo id", twoTurns, [](DictationRecordingReview& r) { return r.undoCorrection(99, 0); }},
      {"open turn",
       [twoTurns](DictationRecordingReview& r, ReviewRecord& rec) {
         // The transcript has no completion after it, so the turn stays open while the otherwise
         // valid id 2 is tried.
         twoTurns(r, rec);
         r.consume(event("transcript", "hello there. how are you. and", "and"));
       },
       [](DictationRecordingReview& r) { return r.undoCorrection(2, 0); }},
      {"finishing",
       [twoTurns](DictationRecordingReview& r, ReviewRecord& rec) {
         twoTurns(r, rec);
         r.beginFinish();
       },
       [](DictationRecordingReview& r) { return r.undoCorrection(2, 0); }},
      {"cancelled",
       [twoTurns](DictationRecordingReview& r, ReviewRecord& rec) {
         twoTurns(r, rec);
         r.cancel();
       },
       [](DictationRecordingReview& r) { return r.undoCorrection(2, 0); }},
      {"empty history", [](DictationRecordingReview&, ReviewRecord&) {},
       [](DictationRecordingReview& r) { return r.undoCorrection(0, 0) || r.undoCorrection(1, 0); }},
      {"offer not shown",
       [twoTurns](DictationRecordingReview& r, ReviewRecord& rec) {
         // Set before the turns, so the history is recorded but its offers are not accepted for
         // display. An undo needs an offer that was shown, not just an entry in the history.
         rec.acceptOffers = false;
         twoTurns(r, rec);
       },
       [](DictationRecordingReview& r) { return r.undoCorrection(2, 0); }},
      {"stale redo id", undone, [](DictationRecordingReview& r) { return r.redoLastChange("not-an-entry"); }},
      {"redo while a turn is open",
       [undone](DictationRecordingReview& r, ReviewRecord& rec) {
         undone(r, rec);
         r.consume(event("speechEnd", "hello there."));
       },
       [](DictationRecordingReview& r) {
         // Takes the id from the review's own redo list, so a surviving entry would be tried with
         // its real id. The empty string stands in if the open turn has already dropped the entry.
         const auto redo = packagedHistory(r).redo;
         return r.redoLastChange(redo.empty() ? "" : redo.back().id);
       }},
      {"redo without history", [](DictationRecordingReview&, ReviewRecord&) {},
       [](DictationRecordingReview& r) { return r.redoLastChange(""); }},
      {"redo offer not shown",
       [undone](DictationRecordingReview& r, ReviewRecord& rec) {
         // The undo has already shown its redo offer, so the offers are turned down first and then
         // requested again through the controls-ready call. The id tried afterwards is the real
         // one.
         undone(r, rec);
         rec.acceptOffers = false;
         r.recordingControlsDidBecomeReady();
       },
       [](DictationRecordingReview& r) { return r.redoLastChange(packagedHistory(r).redo.back().id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own record and review, so ids and offers don't carry over from the row
    // before.
    record = std::make_shared<ReviewRecord>();
    review = makeReview(kSession, false);
    c.arrange(*review, *record);
    // The baseline is taken after arrange, because arranging itself makes offers and publications.
    // The continuation serves as a snapshot of the history, redo and draft, and the record is
    // copied by value so that later additions show up as differences.
    const auto presentation = review->presentation();
    const auto revision = review->revision();
    const auto continuation = review->feedbackContinuation(std::nullopt);
    const auto before = *record;
    EXPECT_FALSE(c.attempt(*review));
    EXPECT_EQ(review->presentation(), presentation);
    EXPECT_EQ(review->revision(), revision);
    EXPECT_EQ(review->feedbackContinuation(std::nullopt), continuation) << "the history, redo and current draft";
    EXPECT_EQ(record->undoOffers, before.undoOffers) << "no offer made or withdrawn";
    EXPECT_EQ(record->redoOffers, before.redoOffers);
    EXPECT_EQ(record->published, before.published);
  }
}

TEST_F(RecordingReviewHistoryTest, BeginFinishAndCancelWithdrawBothOffers) {
  speak(*review, "hello there.", "hello there.");
  forget();
  review->beginFinish();
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{std::nullopt}));
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{""}));
  forget();
  // Cancelling after the finish has begun reports the redo withdrawal a second time but not the
  // undo one, since callers see an undo withdrawal only while an offer is showing.
  review->cancel();
  EXPECT_EQ(undoOffers(), (std::vector<Undo>{})) << "no undo offer was left to withdraw";
  EXPECT_EQ(redoOffers(), (std::vector<std::string>{""}));
}

TEST_F(RecordingReviewHistoryTest, TheHistoryKeepsSixtyFourChanges) {
  std::string text;
  // Each turn adds the previous draft to the history, so turn 65 makes 65 earlier drafts: the
  // empty one and the texts after turns 1 to 64. The oldest goes, leaving the text after turn 1 in
  // front. The current draft doesn't count towards the 64.
  for (int turn = 1; turn <= 65; ++turn) {
    const std::string words = "word" + std::to_string(turn) + ".";
    text += (text.empty() ? "" : " ") + words;
    speak(*review, text, words);
  }
  const auto earlier = packagedHistory(*review).earlier;
  ASSERT_EQ(earlier.size(), 64u);
  EXPECT_EQ(earlier.front(), "word1.") << "the empty first draft was dropped";
  EXPECT_EQ(diagnostics.messages("[DraftUndo] phase=recorded").back(),
            "[DraftUndo] phase=recorded session=41 kind=speech depth=64");
}

// The byte limit counts the compact encoding of the whole list.
TEST(DraftHistoryTrimTest, ByteLimitAtAndOnePastAndUnencodableEntries) {
  // {"text":"…","protections":[]} is 28 bytes plus the text; two entries in a
  // list take 2 + 1 + 56 bytes plus their texts.
  const auto list = [](std::size_t first, std::size_t second) {
    return std::vector<DictationDraftSnapshot>{{std::string(first, 'a'), {}}, {std::string(second, 'b'), {}}};
  };
  // The second text is 64,477 bytes long, and 59 + 1,000 + 64,477 = 65,536, which is exactly the
  // limit and still fits.
  auto atLimit = list(1000, 65'536 - 59 - 1000);
  ASSERT_EQ(encodeDraft(atLimit).size(), 65'536u);
  trimDraftHistory(atLimit);
  EXPECT_EQ(atLimit.size(), 2u);
  // One byte more in the first text gives 65,537. The oldest entry is dropped whole, so only the
  // "b" entry is left.
  auto past = list(1001, 65'536 - 59 - 1000);
  trimDraftHistory(past);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(past[0].text[0], 'b');
  // A list with one entry costs 2 + 28 bytes plus its text. With 65,507 bytes of text that makes
  // 65,537, one past the limit.
  auto alone = std::vector<DictationDraftSnapshot>{{std::string(65'536 - 28 - 2 + 1, 'c'), {}}};
  trimDraftHistory(alone);
  EXPECT_TRUE(alone.empty()) << "a snapshot too big on its own leaves the history empty";
  // The byte 0xff can't occur in UTF-8, so the middle entry has no encoding. The older "ok" goes
  // with it, because keeping it would leave a gap in the sequence of undo steps.
  auto broken = std::vector<DictationDraftSnapshot>{{"ok", {}}, {"bad \xff", {}}, {"fine", {}}};
  trimDraftHistory(broken);
  EXPECT_EQ(broken, (std::vector<DictationDraftSnapshot>{{"fine", {}}}));
  // At 29 bytes each these entries are far below the byte limit, so it is the count of 64 that
  // removes the first one.
  std::vector<DictationDraftSnapshot> many(65, DictationDraftSnapshot{"x", {}});
  many[0].text = "first";
  trimDraftHistory(many);
  EXPECT_EQ(many.size(), 64u);
  EXPECT_EQ(many[0].text, "x");
}

// --- Feedback continuation -------------------------------------------------

TEST_F(RecordingReviewHistoryTest, ALocalContinuationCarriesHistoryRedoAndCommittedDraft) {
  speak(*review, "hello there.", "hello there.");
  speak(*review, "hello there. how are you.", "how are you.");
  ASSERT_TRUE(review->undoCorrection(2, 0));
  ASSERT_TRUE(record->lastRedo());
  const auto redoID = record->lastRedo()->id;
  const std::vector<DictationRedoEntry> redo{{redoID, "hello there. how are you.", {}}};
  const auto continuation = review->feedbackContinuation(std::nullopt);
  ASSERT_TRUE(continuation);
  // Only the committed draft after the undo is carried as accepted text. The undone words travel
  // in the redo list alone.
  EXPECT_EQ(continuation->accepted, (ServerDictationAccepted{"", "hello there.", {}}));
  EXPECT_EQ(continuation->visible_raw, "");
  // Entries are numbered afresh from 1 and the serial equals their count, so the live offer's id 3
  // doesn't appear here.
  EXPECT_EQ(continuation->history,
            (DictationHistoryCheckpoint{1, "hello there.", {{1, "", {}, std::nullopt}}, redo}));

  auto next = makeReview(kSession + 1, false);
  // The record is shared by both reviews. Clearing it makes sure that the redo offer found below
  // was made by the new review and not left over from the first.
  forget();
  ASSERT_TRUE(next->restoreFeedbackContinuation(*continuation));
  EXPECT_EQ(packagedHistory(*next), (PackagedHistory{{""}, "hello there.", redo}));
  EXPECT_EQ(next->presentation(), "hello there.");
  ASSERT_TRUE(record->lastRedo());
  EXPECT_EQ(record->lastRedo()->id, redoID) << "the redo is offered again";
  EXPECT_EQ(record->lastRedo()->sessionID, kSession + 1);
  // The redo id stays valid across recordings: the entry keeps it, and only the session of the
  // offer changes.
  ASSERT_TRUE(next->redoLastChange(redoID));
  EXPECT_EQ(next->presentation(), "hello there. how are you.");
  EXPECT_EQ(next->availableTextForExplicitFinish("opening"), "hello there. how are you.");
}

TEST_F(RecordingReviewHistoryTest, ContinuationLimits) {
  struct Case {
    const char* name;
    ServerDictationCheckpoint restored;  // what the review starts from
    std::optional<std::size_t> entries;  // absent: no continuation
    std::optional<uint64_t> serial;
  };
  // Builds a checkpoint with count equal entries numbered from 1 and a serial to match, so a row
  // differs only in the sizes it is testing.
  const auto withHistory = [](std::string text, std::size_t count, std::string entryText) {
    ServerDictationCheckpoint c;
    c.accepted.text = std::move(text);
    DictationHistoryCheckpoint h;
    for (std::size_t i = 0; i < count; ++i) h.entries.push_back({i + 1, entryText, {}, std::nullopt});
    h.serial = count;
    c.history = h;
    return c;
  };
  // The draft is carried twice, as accepted text and as the history's current text. So 131,050
  // bytes pass the presentation limit but take 262,100 of the 262,144, leaving 44 for everything
  // else, which is too few; 131,000 leaves 144. For the entries, 32 × 2,028 plus 31 commas and 2
  // brackets is 64,929 bytes, and a 33rd would make 66,958.
  const std::vector<Case> cases = {
      {"empty", withHistory("", 0, ""), 0, 0},
      {"64 entries", withHistory("now", 64, "then"), 64, 64},
      {"presentation of 131,000 bytes", withHistory(std::string(131'000, 'a'), 0, ""), 0, 0},
      {"presentation past 131,072 bytes", withHistory(std::string(131'073, 'a'), 0, ""), std::nullopt, std::nullopt},
      {"checkpoint past 262,144 bytes", withHistory(std::string(131'050, 'a'), 0, ""), std::nullopt, std::nullopt},
      // 32 snapshots of 2,028 encoded bytes fit in 65,536; the restore keeps them.
      {"entries past 65,536 bytes", withHistory("now", 60, std::string(2'000, 'e')), 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    review = makeReview(kSession, false);
    // Restoring succeeds in every row, even for a draft too large to be packaged again. The size
    // limits on draft and checkpoint show only when the next continuation is asked for.
    ASSERT_TRUE(review->restoreFeedbackContinuation(c.restored));
    const auto continuation = review->feedbackContinuation(std::nullopt);
    ASSERT_EQ(continuation.has_value(), c.entries.has_value());
    if (!continuation) continue;
    // After trimming, the serial follows the entries that were kept: the last row starts with 60
    // and ends with both at 32.
    EXPECT_EQ(continuation->history->entries.size(), *c.entries);
    EXPECT_EQ(continuation->history->serial, *c.serial);
    EXPECT_LE(encodeDraft(*continuation).size(), 262'144u);
    EXPECT_TRUE(draftHistoryFits(continuation->history->entries));
  }
}

TEST_F(RecordingReviewHistoryTest, APendingCurrentDraftBecomesOneMoreEntryAndDropsRedo) {
  // A turn whose completion was not yet recorded: the presentation runs
  // ahead of the committed draft.
  speak(*review, "hello there.", "hello there.");
  review->consume(event("transcript", "hello there. and more", "and more"));
  const auto continuation = review->feedbackContinuation(std::nullopt);
  ASSERT_TRUE(continuation);
  EXPECT_EQ(continuation->accepted.text, "hello there. and more");
  // The committed "hello there." becomes entry 2, so an undo in the next recording can return to
  // it, and the words still pending become the current draft.
  EXPECT_EQ(continuation->history,
            (DictationHistoryCheckpoint{2,
                                        "hello there. and more",
                                        {{1, "", {}, std::nullopt}, {2, "hello there.", {}, std::nullopt}},
                                        std::vector<DictationRedoEntry>{}}));
}

TEST_F(RecordingReviewHistoryTest, MalformedOrOversizedContinuationsAreTrimmedOrRefused) {
  speak(*review, "hello there.", "hello there.");
  const auto packaged = packagedHistory(*review);

  ServerDictationCheckpoint broken;
  // The byte 0xfe is never valid in UTF-8. A draft that can't be encoded is refused outright, and
  // the review keeps its own draft and history.
  broken.accepted.text = "bad \xfe text";
  EXPECT_FALSE(review->restoreFeedbackContinuation(broken));
  EXPECT_EQ(packagedHistory(*review), packaged);
  EXPECT_EQ(review->presentation(), "hello there.");

  ServerDictationCheckpoint oversized;
  oversized.accepted.text = "now";
  DictationHistoryCheckpoint h;
  for (uint64_t i = 1; i <= 70; ++i) h.entries.push_back({i, "step " + std::to_string(i), {}, std::nullopt});
  // Index 68 is step 69, so only step 70 is newer. The count limit alone would have kept steps 7
  // to 70. Unlike a broken draft, a broken history entry doesn't make the restore fail.
  h.entries[68].text = "broken \xff";
  h.redo = std::vector<DictationRedoEntry>(80, DictationRedoEntry{"id", "redo", {}});
  oversized.history = h;
  ASSERT_TRUE(review->restoreFeedbackContinuation(oversized));
  const auto restored = packagedHistory(*review);
  EXPECT_EQ(restored.earlier, std::vector<std::string>{"step 70"})
      << "an entry that cannot be encoded drops everything older";
  EXPECT_EQ(restored.current, "now");
  // Redo has the same limit of 64 entries, so 80 are cut down while the restore still succeeds.
  EXPECT_EQ(restored.redo.size(), 64u);
  EXPECT_TRUE(draftHistoryFits(restored.redo));
}

// The final recognition may drop or merge words the live text still shows;
// they must not be delivered.
TEST_F(RecordingReviewHistoryTest, ExplicitFinishDeliversTheFinalRecognitionsWords) {
  review->consume(event("speechStart", ""));
  review->consume(event("transcript", "a b c d e f", "a b c d e f"));
  // A final recognition of nothing but whitespace delivers nothing and leaves the review running,
  // so a later commit can still succeed.
  EXPECT_EQ(review->commitRecognizedTextForExplicitFinish("   \n"), std::nullopt);
  EXPECT_FALSE(review->cancelled());
  // The final text wins although the live transcript still shows "f" and a separate "a b".
  // Delivering it also ends the review, so a second commit or a request for the available text
  // gets nothing.
  EXPECT_EQ(review->commitRecognizedTextForExplicitFinish("ab c d e"), "ab c d e");
  EXPECT_TRUE(review->cancelled());
  EXPECT_EQ(review->commitRecognizedTextForExplicitFinish("more"), std::nullopt);
  EXPECT_EQ(review->availableTextForExplicitFinish("opening"), std::nullopt);
}

TEST_F(RecordingReviewHistoryTest, AvailableTexts) {
  // With no draft yet, the opening words are used, unless they are blank.
  EXPECT_EQ(review->availableTextForExplicitFinish("opening words"), "opening words");
  EXPECT_EQ(review->availableTextForExplicitFinish("  "), std::nullopt);
  EXPECT_EQ(review->availableTextForHistory("fallback"), "fallback");
  // A default checkpoint has an empty draft. Restoring it differs from having no draft at all: the
  // opening words are no longer used as a substitute.
  ServerDictationCheckpoint empty;
  ASSERT_TRUE(review->restoreFeedbackContinuation(empty));
  EXPECT_EQ(review->availableTextForExplicitFinish("opening words"), std::nullopt)
      << "a restored empty draft is what the user left";
  // Once there is a spoken draft, it takes the place of the fallback text for the history.
  speak(*review, "hello.", "hello.");
  EXPECT_EQ(review->availableTextForHistory("fallback"), "hello.");
}

}  // namespace
}  // namespace rz::test
