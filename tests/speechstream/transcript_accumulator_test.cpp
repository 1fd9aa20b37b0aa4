/*
 * Feeds hand-built provider events to a transcript accumulator and checks both the observation
 * each consume call returns and the state left behind. In endpointing mode a start opens a turn,
 * partials replace its text and a completion freezes it into a checkpoint. In push-to-talk mode
 * turn events do nothing, and the single checkpoint is a transcript flagged final that arrives
 * once the stream has ended. One accumulator carries its state through each test, so the steps
 * depend on their order. Events that must change nothing are checked by copying the accumulator
 * first and comparing the two afterwards.
 */
#include <gtest/gtest.h>

#include "speechstream/TranscriptAccumulator.h"

namespace rz {
namespace {

using Observation = SpeechStreamTranscriptObservation;
using Checkpoint = SpeechStreamTurnCheckpoint;

// The braces fill the event in field order: type, transcript, final flag, audio, turn id.
SpeechStreamEvent start(int64_t turn) { return {"speechStart", {}, {}, {}, turn}; }
// Carries no turn id, so the accumulator has to choose the turn from its own state.
SpeechStreamEvent partial(std::string text, std::optional<bool> final = {}, std::optional<int64_t> audio = {}) {
  return {"transcript", std::move(text), final, audio, {}};
}
SpeechStreamEvent end(int64_t turn) { return {"speechEnd", {}, {}, {}, turn}; }
// The text is optional because a completion without a transcript is a case of its own, tested
// below.
SpeechStreamEvent complete(int64_t turn, std::optional<std::string> text, std::optional<int64_t> audio = {}) {
  return {"speechComplete", std::move(text), {}, audio, turn};
}
SpeechStreamEvent ofType(std::string type) { return {std::move(type), {}, {}, {}, {}}; }

class EndpointingAccumulatorTest : public ::testing::Test {
 protected:
  // The false says that the stream has not ended. Completions are still accepted here, so in this
  // mode they do not wait for the end of the stream.
  Observation feed(const SpeechStreamEvent& event) { return accumulator.consume(event, false); }
  SpeechStreamTranscriptAccumulator accumulator{SpeechStreamMode::endpointing};
};

TEST_F(EndpointingAccumulatorTest, RevisesTheOpenTurnAndCheckpointsItsCompletion) {
  feed(start(1));
  EXPECT_EQ(accumulator.activeTurnID(), 1);

  // Each step: the event, then what the observation reports.
  struct Step {
    // The counts are of the trimmed text, so each step's before equals the previous step's after:
    // 0, 5, 11, 11, 6, 16, 16.
    SpeechStreamEvent event;
    bool accepted;
    // True when the new text does not begin with the prior one: "yellow" after "hello there"
    // rewrites, while "yellow submarine" after "yellow" only extends.
    bool rewrote;
    // Depends on length alone: going from 11 to 6 shortens, but changing the last letter keeps 16
    // and only rewrites.
    bool shortened;
    int64_t before;
    int64_t after;
  } steps[] = {
      {partial("hello"), true, false, false, 0, 5},
      {partial(" hello there \n"), true, false, false, 5, 11},  // trimmed; continues the prior text
      {partial("hello there"), true, false, false, 11, 11},  // unchanged
      {partial("yellow"), true, true, true, 11, 6},
      {partial("yellow submarine"), true, false, false, 6, 16},
      {partial("yellow submarinE"), true, true, false, 16, 16},
  };
  for (const Step& s : steps) {
    Observation o = feed(s.event);
    SCOPED_TRACE(*s.event.transcript);
    EXPECT_EQ(o.eventType, "transcript");
    EXPECT_EQ(o.partialRevisionAccepted, s.accepted);
    EXPECT_EQ(o.partialRewrotePriorText, s.rewrote);
    EXPECT_EQ(o.partialShortened, s.shortened);
    EXPECT_EQ(o.previousCharacterCount, s.before);
    EXPECT_EQ(o.characterCount, s.after);
    EXPECT_FALSE(o.checkpoint);
  }
  // The unchanged repeat counts too: six partials were accepted, so there are six revisions.
  EXPECT_EQ(accumulator.partialRevisionCount(), 6);

  // The end event leaves a mark on the turn; the checkpoint is expected from the completion that
  // follows.
  feed(end(1));
  EXPECT_TRUE(accumulator.turns().at(1).didObserveSpeechEnd);

  Observation completed = feed(complete(1, "  Yellow submarine. \n", 2400));
  ASSERT_TRUE(completed.checkpoint);
  // In order: the turn, its own trimmed text, the reviewable text so far, the audio figure, and
  // whether turns are still pending. The two texts agree because this is the only turn.
  EXPECT_EQ(*completed.checkpoint, (Checkpoint{1, "Yellow submarine.", "Yellow submarine.", 2400, false}));
  EXPECT_EQ(completed.turnID, 1);
  EXPECT_EQ(accumulator.activeTurnID(), std::nullopt);
  EXPECT_EQ(accumulator.acceptedCheckpointCount(), 1);
  EXPECT_EQ(accumulator.transcript(), "Yellow submarine.");
  EXPECT_FALSE(accumulator.hasUnresolvedTurns());

  // The first completion wins. The second text is dropped and the checkpoint count stays at 1.
  Observation duplicate = feed(complete(1, "Something else"));
  EXPECT_TRUE(duplicate.duplicateCheckpointIgnored);
  EXPECT_FALSE(duplicate.checkpoint);
  EXPECT_EQ(accumulator.transcript(), "Yellow submarine.");
  EXPECT_EQ(accumulator.acceptedCheckpointCount(), 1);

  // After the active turn completed nothing can take a partial.
  const auto before = accumulator;
  Observation orphan = feed(partial("late words"));
  EXPECT_TRUE(orphan.partialWithoutOpenTurnIgnored);
  EXPECT_FALSE(orphan.partialRevisionAccepted);
  EXPECT_EQ(accumulator, before);

  // A completed turn is never reopened.
  feed(start(1));
  EXPECT_EQ(accumulator.activeTurnID(), std::nullopt);
}

TEST_F(EndpointingAccumulatorTest, TheEventsTurnIdAndFinalFlagDoNotSelectTheTurn) {
  // No turn has started yet, so there is nowhere to put the text and the transcript stays empty.
  Observation early = feed(partial("nobody listens"));
  EXPECT_TRUE(early.partialWithoutOpenTurnIgnored);
  EXPECT_EQ(accumulator.transcript(), "");

  feed(start(2));
  // The event names turn 9 while turn 2 is active. The words go to turn 2; the 9 is only echoed in
  // the observation and creates no turn.
  Observation o = feed(SpeechStreamEvent{"transcript", "words", true, {}, 9});
  EXPECT_TRUE(o.partialRevisionAccepted);
  EXPECT_TRUE(o.transcriptFinal);  // reported as received, nothing completes
  EXPECT_FALSE(o.checkpoint);
  EXPECT_EQ(o.turnID, 9);
  EXPECT_EQ(accumulator.turns().at(2).partial, "words");
  EXPECT_FALSE(accumulator.turns().contains(9));
}

TEST_F(EndpointingAccumulatorTest, JoinsTurnsInTheOrderFirstSeen) {
  feed(start(5));
  feed(partial("five"));
  feed(start(3));  // turn 3 becomes the active turn; turn 5 stays open
  feed(partial("three"));
  EXPECT_EQ(accumulator.transcript(), "five three");
  // Order of arrival, not of number: sorting the ids would give "three five".
  EXPECT_EQ(accumulator.turnOrder(), (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(accumulator.activeTurnID(), 3);
}

TEST_F(EndpointingAccumulatorTest, TheReviewablePrefixStopsAtTheFirstOpenTurn) {
  // Turn 1 completes without a start, which adds it already resolved.
  feed(complete(1, "A"));
  feed(start(2));
  feed(partial("b"));
  Observation third = feed(complete(3, "C"));
  ASSERT_TRUE(third.checkpoint);
  // The reviewable text is "A" and not "A C", because turn 2 is still open and its words belong
  // between the two. The final true reports that open turn.
  EXPECT_EQ(*third.checkpoint, (Checkpoint{3, "C", "A", std::nullopt, true}));
  // Three views of the same turns: the full transcript includes the open partial "b", the
  // completed one skips it, and the reviewable one stops at it.
  EXPECT_EQ(accumulator.transcript(), "A b C");
  EXPECT_EQ(accumulator.completedTranscript(), "A C");
  EXPECT_EQ(accumulator.reviewableCompletedTranscript(), "A");
  EXPECT_TRUE(accumulator.hasUnresolvedTurns());
  EXPECT_EQ(accumulator.activeTurnID(), 2);  // completing turn 3 leaves the active turn 2

  // Completing with no transcript resolves the turn with empty text: skipped
  // in the joins, and it does not stop the reviewable prefix.
  Observation empty = feed(complete(2, std::nullopt));
  ASSERT_TRUE(empty.checkpoint);
  // The partial "b" is gone: a completion without text does not fall back on it. With turn 2
  // resolved the reviewable prefix runs on through turn 3, giving "A C".
  EXPECT_EQ(*empty.checkpoint, (Checkpoint{2, "", "A C", std::nullopt, false}));
  EXPECT_EQ(accumulator.transcript(), "A C");
  EXPECT_EQ(accumulator.reviewableCompletedTranscript(), "A C");
  EXPECT_FALSE(accumulator.hasUnresolvedTurns());
  EXPECT_EQ(accumulator.activeTurnID(), std::nullopt);
}

TEST_F(EndpointingAccumulatorTest, EventsThatCannotApplyChangeNothing) {
  feed(start(1));
  feed(partial("kept"));
  struct Case {
    SpeechStreamEvent event;
    // Tells types the accumulator does not handle from known ones that merely cannot apply here.
    // "error" counts among the unknown. A turn id must be present and not negative; 0 is valid, as
    // the character-count test opens turn 0.
    bool unknown;
  } cases[] = {
      {SpeechStreamEvent{"speechStart", {}, {}, {}, {}}, false},
      {start(-4), false},
      {complete(-1, "negative"), false},
      {SpeechStreamEvent{"speechComplete", "no turn", {}, {}, {}}, false},
      {end(7), false},  // unknown turn: not added
      {ofType("audioProgress"), false},
      {ofType("speaker"), false},
      {ofType("warning"), false},
      {ofType("error"), true},
      {ofType("somethingNew"), true},
  };
  for (const Case& c : cases) {
    // Copied afresh for each case, so a failure points at the event that caused the change. Turn 1
    // is open with text throughout, so there is something to damage.
    const auto before = accumulator;
    Observation o = feed(c.event);
    EXPECT_EQ(accumulator, before) << c.event.type;
    EXPECT_EQ(o.unknownEventIgnored, c.unknown) << c.event.type;
    EXPECT_FALSE(o.checkpoint) << c.event.type;
    EXPECT_EQ(o.previousCharacterCount, o.characterCount);
  }
}

TEST_F(EndpointingAccumulatorTest, CompletingAnUnstartedTurnAppendsIt) {
  feed(start(1));
  feed(partial("open"));
  Observation o = feed(complete(4, "four"));
  ASSERT_TRUE(o.checkpoint);
  // Turn 1 comes first in the order and is still open, so the reviewable prefix is empty although
  // turn 4 has completed.
  EXPECT_TRUE(o.checkpoint->hasPendingTurns);
  EXPECT_EQ(o.checkpoint->reviewableCompletedTranscript, "");
  EXPECT_EQ(accumulator.turnOrder(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(accumulator.transcript(), "open four");
  EXPECT_EQ(accumulator.activeTurnID(), 1);
}

TEST_F(EndpointingAccumulatorTest, CountsCharactersAsUserPerceivedCharacters) {
  feed(start(0));
  // Three for "hi ", one for the hand with its skin tone, one for the space and one for the e with
  // its combining accent make 6, although the string holds 8 code points.
  Observation o = feed(partial("hi \U0001F44B\U0001F3FD e\u0301"));
  EXPECT_EQ(o.characterCount, 6);
  Observation shorter = feed(partial("hi \U0001F44B\U0001F3FD"));
  EXPECT_TRUE(shorter.partialShortened);
  EXPECT_TRUE(shorter.partialRewrotePriorText);  // a shorter text never begins with the longer one
  // "é" composed and decomposed are the same text, so no rewrite.
  feed(partial("caf\u00E9"));
  Observation same = feed(partial("cafe\u0301"));
  EXPECT_FALSE(same.partialRewrotePriorText);
  // A base letter is not a prefix of the accented letter.
  feed(partial("cafe"));
  // Decomposed, the accented word would begin with the code points of "cafe", so the prefix test
  // must compare whole characters. Both words have 4 of them, hence no shortening.
  Observation accented = feed(partial("caf\u00E9"));
  EXPECT_TRUE(accented.partialRewrotePriorText);
  EXPECT_FALSE(accented.partialShortened);
}

TEST(PushToTalkAccumulatorTest, AcceptsTheFinalOnlyAfterTheStreamEnded) {
  SpeechStreamTranscriptAccumulator accumulator(SpeechStreamMode::pushToTalk);
  // Unresolved from the start: the stream counts as pending until its final arrives, even with no
  // text yet.
  EXPECT_TRUE(accumulator.hasUnresolvedTurns());

  Observation first = accumulator.consume(partial(" hello "), false);
  EXPECT_TRUE(first.partialRevisionAccepted);
  EXPECT_FALSE(first.partialRewrotePriorText);
  EXPECT_EQ(accumulator.transcript(), "hello");

  // A final that comes too early is demoted to a partial: its text is kept, but no checkpoint is
  // made. The observation reports it as not final, whereas endpointing mode passes the flag on as
  // received.
  Observation early = accumulator.consume(partial("hello world", true, 900), false);
  EXPECT_TRUE(early.finalBeforeEndStreamIgnored);
  EXPECT_TRUE(early.partialRevisionAccepted);
  EXPECT_FALSE(early.transcriptFinal);
  EXPECT_FALSE(early.checkpoint);
  EXPECT_EQ(accumulator.pushToTalkPartial(), "hello world");
  EXPECT_EQ(accumulator.completedTranscript(), "");
  EXPECT_EQ(accumulator.acceptedCheckpointCount(), 0);

  // Turn events do nothing in push-to-talk mode.
  for (const SpeechStreamEvent& e : {start(1), end(1), complete(1, "turn text"), ofType("audioProgress")}) {
    const auto before = accumulator;
    // Passing true shows that the mode, not a stream still open, is why these events are ignored.
    Observation o = accumulator.consume(e, true);
    EXPECT_EQ(accumulator, before) << e.type;
    EXPECT_FALSE(o.unknownEventIgnored) << e.type;
  }
  EXPECT_TRUE(accumulator.consume(ofType("novel"), true).unknownEventIgnored);

  Observation final = accumulator.consume(partial("Hello, world.", true, 1200), true);
  EXPECT_TRUE(final.transcriptFinal);
  EXPECT_TRUE(final.partialRevisionAccepted);
  // "Hello, world." does not begin with "hello world", so the final itself counts as a rewrite.
  EXPECT_TRUE(final.partialRewrotePriorText);
  ASSERT_TRUE(final.checkpoint);
  // Turn 0 stands for the whole stream, as this mode has no turns.
  EXPECT_EQ(*final.checkpoint, (Checkpoint{0, "Hello, world.", "Hello, world.", 1200, false}));
  EXPECT_EQ(accumulator.transcript(), "Hello, world.");
  EXPECT_EQ(accumulator.completedTranscript(), "Hello, world.");
  EXPECT_EQ(accumulator.reviewableCompletedTranscript(), "Hello, world.");
  // The final empties the partial, so the text is held once, as completed.
  EXPECT_EQ(accumulator.pushToTalkPartial(), "");
  EXPECT_TRUE(accumulator.pushToTalkFinalReceived());
  EXPECT_FALSE(accumulator.hasUnresolvedTurns());
  EXPECT_EQ(accumulator.acceptedCheckpointCount(), 1);
  // The revisions are "hello", the early final and the accepted final; the turn events added none.
  EXPECT_EQ(accumulator.partialRevisionCount(), 3);

  // Nothing changes the texts after the final.
  const auto done = accumulator;
  // The flag decides how a late transcript is refused: a final as a duplicate checkpoint, a plain
  // partial as having no open turn.
  Observation again = accumulator.consume(partial("other", true), true);
  EXPECT_TRUE(again.duplicateCheckpointIgnored);
  EXPECT_FALSE(again.checkpoint);
  Observation late = accumulator.consume(partial("more"), true);
  EXPECT_TRUE(late.partialWithoutOpenTurnIgnored);
  EXPECT_FALSE(late.partialRevisionAccepted);
  EXPECT_EQ(accumulator, done);
}

TEST(PushToTalkAccumulatorTest, AnEmptyFinalIsAcceptedAndEndsTheStream) {
  SpeechStreamTranscriptAccumulator accumulator(SpeechStreamMode::pushToTalk);
  // An event without a transcript still resolves the stream, with empty text. Were it refused, a
  // recording without speech would stay unresolved.
  Observation final = accumulator.consume(SpeechStreamEvent{"transcript", std::nullopt, true, {}, {}}, true);
  ASSERT_TRUE(final.checkpoint);
  EXPECT_EQ(*final.checkpoint, (Checkpoint{0, "", "", std::nullopt, false}));
  EXPECT_EQ(accumulator.pushToTalkCompleted(), "");
  EXPECT_FALSE(accumulator.hasUnresolvedTurns());
}

}  // namespace
}  // namespace rz
