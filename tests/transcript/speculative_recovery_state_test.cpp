// The recovery state's rules one at a time: consumption of provider events,
// the presentation, restores, acceptance checks and the terminal delivery.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "transcript/HybridTranscriptComposer.h"
#include "transcript/SpeculativeTranscriptRecoveryState.h"

namespace rz {
namespace {

using State = SpeculativeTranscriptRecoveryState;
using Request = SpeculativeTranscriptRewriteRequest;
using Result = SpeculativeTranscriptRewriteResult;
using Disposition = SpeculativeTranscriptDelivery::Disposition;

// Starts the clock at 250 so that a stored start time can be told apart from a zero default.
State freshState() {
  return State(SpeculativeTranscriptRecoveryConfiguration{}, SpeculativeTranscriptRecoveryMode::primarySpeechOnly, 250);
}

// Leaves the turn text unset; tests that need it assign it themselves, and in the others the state
// has to work it out from the transcript.
AlternateSpeechEvent event(std::optional<std::string> transcript, std::string type, bool allows = true) {
  AlternateSpeechEvent e;
  e.transcript = std::move(transcript);
  e.eventType = std::move(type);
  e.allowsRewriteRequest = allows;
  return e;
}

TEST(RecoveryStateTest, StartsEmptyAndDeliversAnEmptyText) {
  State state = freshState();
  EXPECT_EQ(state.stored().lastConfirmedCheckpointAtMilliseconds, 250);
  EXPECT_EQ(state.stored().configuration, SpeculativeTranscriptRecoveryConfiguration{});
  EXPECT_EQ(state.stored().configuration.anchorContinuationThreshold, 0.9);
  EXPECT_EQ(state.stored().configuration.hardDeliveryDeadlineMilliseconds, 500);
  const auto delivery = state.terminalDelivery();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->text, "");
  EXPECT_EQ(delivery->disposition, Disposition::empty);
  // An empty delivery still uses up the single delivery.
  EXPECT_FALSE(state.terminalDelivery());

  State spoken = freshState();
  spoken.consumeAlternateSpeech(event("hello there", "transcript"));
  // Words were heard but no rewrite was accepted, so the provider's text is delivered as it
  // stands.
  EXPECT_EQ(spoken.terminalDelivery()->disposition, Disposition::fastProviderOnly);
}

// Of 33 distinct texts the oldest is dropped, leaving "word 2" to "word 33". The repeat and the
// event without text add neither a history entry nor a revision, so the revision stays at 33.
TEST(RecoveryStateTest, FastHistoryKeepsTheLast32DistinctTexts) {
  State state = freshState();
  for (int i = 1; i <= 33; ++i) state.consumeAlternateSpeech(event("word " + std::to_string(i), "transcript"));
  state.consumeAlternateSpeech(event("word 33", "transcript"));
  state.consumeAlternateSpeech(event(std::nullopt, "transcript"));
  const auto& history = state.stored().alternateSpeechPartialHistory;
  ASSERT_EQ(history.size(), 32u);
  EXPECT_EQ(history.front(), "word 2");
  EXPECT_EQ(history.back(), "word 33");
  EXPECT_EQ(state.stored().revision, 33u);
}

TEST(RecoveryStateTest, ConfidenceIsKeptOnlyWithinZeroToOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<double>, std::optional<double>>> cases = {
      {1.0, 1.0}, {0.0, 0.0}, {0.42, 0.42}, {1.0000001, std::nullopt}, {-0.1, std::nullopt},
      {nan, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt}, {std::nullopt, std::nullopt},
  };
  // One state serves all rows on purpose: 1.0000001 comes right after 0.42, so its row also shows
  // that a value out of range clears the earlier one instead of leaving it standing.
  State state = freshState();
  for (const auto& [given, kept] : cases) {
    // No transcript is given, which shows that the confidence is taken from an event without text
    // too.
    auto e = event(std::nullopt, "transcript");
    e.continuationConfidence = given;
    state.consumeAlternateSpeech(e);
    EXPECT_EQ(state.stored().latestContinuationConfidence, kept) << (given ? *given : -99);
  }
}

// Either cause is enough: a type that ends a turn, whatever the text, or a text that ends in a
// stop, whatever the type. The start of speech is not such a type.
TEST(RecoveryStateTest, DangerPointAtTurnBoundariesAndSentenceEnds) {
  struct Case {
    const char* transcript;
    const char* type;
    bool set;
  };
  const std::vector<Case> cases = {
      {"still going", "speechEnd", true},   {"still going", "turn.eager_end", true},
      {"still going", "turn.end", true},    {"is it?", "transcript", true},
      {"done.", "transcript", true},        {"still going", "transcript", false},
      {"still going", "speechStart", false},
  };
  for (const auto& c : cases) {
    State state = freshState();
    // Rewriting is not permitted here, so the point is recorded independently of whether a request
    // could follow.
    auto e = event(std::string(c.transcript), c.type, false);
    e.audioElapsedMilliseconds = 1234;
    state.consumeAlternateSpeech(e);
    EXPECT_EQ(state.stored().dangerPoint.has_value(), c.set) << c.type << " " << c.transcript;
    if (c.set) {
      // The point pairs the number of display tokens with the audio time. The expected count comes
      // from the composer itself, so this check follows its way of cutting words.
      EXPECT_EQ(*state.stored().dangerPoint,
                (State::DangerPoint{static_cast<int64_t>(HybridTranscriptComposer::displayTokens(c.transcript).size()), 1234}));
    }
  }
}

// Three ways to get no request: a turn end without permission, a permitted one whose text has no
// words, and a permitted event that does not end the turn.
TEST(RecoveryStateTest, TurnEndsThatRequestNothing) {
  {
    State state = freshState();
    auto e = event(std::string("hello there."), "speechComplete", false);
    e.alternateSpeechTurnTranscript = "hello there.";
    EXPECT_TRUE(state.consumeAlternateSpeech(e).empty());
    // The live turn text is still updated; only the turn sequence, which counts turns taken up for
    // rewriting, stays at 0.
    EXPECT_EQ(state.stored().latestLiveAlternateSpeechTurnTranscript, "hello there.");
    EXPECT_EQ(state.stored().alternateSpeechTurnSequence, 0u);
  }
  {
    State state = freshState();
    auto e = event(std::string("hello"), "speechComplete");
    // Completed provider text wins over the event's transcript. It holds only a dash, so nothing
    // is requested although "hello" was heard.
    e.completedProviderTranscript = " \u2014 ";
    EXPECT_TRUE(state.consumeAlternateSpeech(e).empty());
    EXPECT_EQ(state.stored().alternateSpeechTurnSequence, 0u);
  }
  {
    State state = freshState();
    auto e = event(std::string("hello"), "transcript");
    e.alternateSpeechTurnTranscript = "hello";
    EXPECT_TRUE(state.consumeAlternateSpeech(e).empty());
    EXPECT_EQ(state.stored().latestLiveAlternateSpeechTurnTranscript, "hello");
    EXPECT_TRUE(state.consumeAlternateSpeech(event(std::nullopt, "speechStart")).empty());
    // The start of a new turn clears the previous turn's live text, which would otherwise be shown
    // as part of the new one.
    EXPECT_EQ(state.stored().latestLiveAlternateSpeechTurnTranscript, "");
  }
}

TEST(RecoveryStateTest, TurnTextAndInferredTurns) {
  State state = freshState();
  // Without completed provider text the turn text is the fast transcript,
  // and without a turn transcript the completed turn is inferred from it.
  auto first = state.consumeAlternateSpeech(event(std::string("One. Two"), "speechComplete"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].request->window.sourceScribeTranscript, "One. Two");
  EXPECT_EQ(first[0].request->fastBoundaryWordCount, 2);
  // The new transcript begins with the words of the first turn, so those are taken off and "three.
  // Four" remains as the second turn.
  auto second = state.consumeAlternateSpeech(event(std::string("One. Two three. Four"), "speechComplete"));
  ASSERT_EQ(second.size(), 1u);
  const auto& evidence = state.stored().alternateSpeechCompletedTurnEvidence;
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_EQ(evidence[0], (State::AlternateSpeechCompletedTurnEvidence{1, "One. Two"}));
  EXPECT_EQ(evidence[1], (State::AlternateSpeechCompletedTurnEvidence{2, "three. Four"}));
  // A text seen before but not last is requested again.
  auto again = state.consumeAlternateSpeech(event(std::string("One. Two"), "speechComplete"));
  EXPECT_EQ(again.size(), 1u);
}

Result resultFor(const Request& request, std::string rewritten, std::optional<std::string> fluent = std::nullopt) {
  return Result{request, std::move(rewritten), std::move(fluent)};
}

// Builds a request directly instead of taking one from the state, so a test can pick any id,
// source and previous text, including combinations the state would not produce itself.
Request requestCovering(const std::string& source, uint64_t id, const std::string& authentic,
                        const std::string& previous = "") {
  Request r;
  r.id = id;
  r.window.sourceScribeTranscript = source;
  // Spaces plus one, so the source must have single spaces between words and none at its ends.
  r.window.sourceScribeWordCount = static_cast<int64_t>(std::count(source.begin(), source.end(), ' ') + 1);
  r.window.authenticScribeText = authentic;
  r.window.previouslyAcceptedTranscript = previous;
  return r;
}

TEST(RecoveryStateTest, PresentationKeepsItsWordsWhileStreaming) {
  State state = freshState();
  state.consumeAlternateSpeech(event(std::string("a b c d e f"), "transcript"));
  // An accepted rewrite may shorten the text...
  ASSERT_TRUE(state.acceptRewrite(resultFor(requestCovering("a b c d e f", 1, "a b c d e f"), "A b c d.")));
  EXPECT_EQ(state.stored().currentPresentationTranscript, "A b c d.");
  // ...streaming may not.
  State streaming = freshState();
  streaming.consumeAlternateSpeech(event(std::string("a b c d e f"), "transcript"));
  streaming.consumeAlternateSpeech(event(std::string("w x y z"), "transcript"));
  // The second text has four words and six were shown, so the first four places change and the
  // last two, "e f", stay. This keeps the shown text from shrinking between events.
  EXPECT_EQ(streaming.stored().currentPresentationTranscript, "w x y z e f");
}

TEST(RecoveryStateTest, CompositionFallsBackToTurnTextsWhenTheSourceMoved) {
  State state = freshState();
  auto e = event(std::string("one two. three"), "speechComplete");
  e.alternateSpeechTurnTranscript = "one two. three";
  ASSERT_EQ(state.consumeAlternateSpeech(e).size(), 1u);
  // The transcript starts with this request's source, "one two.", so the boundary is resolved and
  // just "three" follows the draft.
  ASSERT_TRUE(state.acceptRewrite(resultFor(requestCovering("one two.", 7, "one two."), "One, two.")));
  EXPECT_TRUE(state.stored().latestGPTThoughtfulBoundaryResolved);
  EXPECT_EQ(state.stored().currentPresentationTranscript, "One, two. three");
  auto live = event(std::string("uno dos"), "transcript");
  live.alternateSpeechTurnTranscript = "dos";
  // "uno dos" no longer starts with the accepted source, so there is no proven place to cut the
  // transcript.
  state.consumeAlternateSpeech(live);
  EXPECT_FALSE(state.stored().latestGPTThoughtfulBoundaryResolved);
  EXPECT_EQ(state.stored().latestGPTThoughtfulBoundaryProofWordCount, 0);
  // Without a boundary the text is put together from the draft, the completed turn's text and the
  // live turn "dos". The repeated "one two." is expected: the completed turn is added whole.
  EXPECT_EQ(state.stored().currentPresentationTranscript, "One, two. one two. three dos");
}

TEST(RecoveryStateTest, RestoreTakesAFreshIdAndShowsExactlyTheRestoredText) {
  State state = freshState();
  ASSERT_EQ(state.consumeAlternateSpeech(event(std::string("alpha beta gamma."), "speechComplete")).size(), 1u);
  const uint64_t revision = state.stored().revision;
  state.restoreDraftTimeline("Alpha.", {});
  EXPECT_EQ(state.stored().latestRequestedRewriteID, 1u);
  // The only request so far has id 1, so the restored draft takes 2.
  EXPECT_EQ(state.stored().latestAcceptedRewriteID, 2u);
  EXPECT_EQ(state.stored().revision, revision + 1);
  // Three words were on display before. A restore is exempt from the rule that the shown text
  // keeps its length.
  EXPECT_EQ(state.stored().currentPresentationTranscript, "Alpha.");
  // The restored draft is recorded as covering the whole transcript heard so far. That is why
  // "beta gamma." does not return as a tail and the delivery counts as an accepted rewrite without
  // one.
  EXPECT_EQ(state.stored().latestRewrite->request.window.sourceScribeTranscript, "alpha beta gamma.");
  EXPECT_EQ(state.completedDraftTranscript(), "Alpha.");
  const auto delivery = state.terminalDelivery();
  EXPECT_EQ(delivery->text, "Alpha.");
  EXPECT_EQ(delivery->disposition, Disposition::acceptedRewrite);
}

// Freshness is compared by source words first and then by id: covering 10 words after 12 is
// refused even with a higher id, and with 10 against 10 the lower id loses.
TEST(RecoveryStateTest, FreshnessAndBaselineChecks) {
  const std::string fast = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12";
  const std::string ten = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10";
  struct Case {
    const char* name;
    Request accepted;
    Request offered;
    bool accepts;
  };
  const std::string accepted = ten + ".";
  const std::vector<Case> cases = {
      {"fewer source words", requestCovering(fast, 1, fast), requestCovering(ten, 2, ten, accepted), false},
      {"same words, older id", requestCovering(ten, 5, ten), requestCovering(ten, 4, ten, accepted), false},
      {"previous text differs", requestCovering(ten, 1, ten), requestCovering(fast, 2, fast, "Other."), false},
      {"previous text matches", requestCovering(ten, 1, ten), requestCovering(fast, 2, fast, accepted), true},
  };
  for (const auto& c : cases) {
    State state = freshState();
    state.consumeAlternateSpeech(event(fast, "transcript"));
    ASSERT_TRUE(state.acceptRewrite(resultFor(c.accepted, accepted))) << c.name;
    // The offered text has 12 words for a source of 10 or 12, within the length limit, so a
    // refusal here comes from the freshness or baseline check and not from the wording.
    EXPECT_EQ(state.acceptRewrite(resultFor(c.offered, fast + ".")), c.accepts) << c.name;
    // Only a request with the wrong previous text is counted as superseded. Those refused as older
    // are not counted.
    EXPECT_EQ(state.stored().supersededBaselineRejectionCount, std::string(c.name) == "previous text differs" ? 1 : 0)
        << c.name;
  }
  // A source the fast transcript no longer begins with is refused first.
  State moved = freshState();
  moved.consumeAlternateSpeech(event(std::string("something else"), "transcript"));
  // The check looks only at the request's source; the rewritten text plays no part in it.
  EXPECT_FALSE(moved.rewriteRequestStillMatchesSourcePrefix(resultFor(requestCovering(fast, 1, fast), "x")));
  EXPECT_FALSE(moved.acceptRewrite(resultFor(requestCovering(fast, 1, fast), "Fine words.")));
}

// In both length pairs the longest usable candidate has twelve words more than its source: 24 for
// 12 and 17 for 5. At the other end, one word for five is too few.
TEST(RecoveryStateTest, UsabilityOfCandidates) {
  const auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (text.empty() ? "" : " ") + std::string("word") + std::to_string(i);
    return text;
  };
  struct Case {
    std::string source;
    std::string candidate;
    // Optional, but when given it must contain something: blank text here makes an otherwise good
    // candidate unusable.
    std::optional<std::string> fluent;
    bool usable;
  };
  const std::vector<Case> cases = {
      {words(12), words(24), std::nullopt, true},
      {words(12), words(25), std::nullopt, false},
      {words(5), words(17), std::nullopt, true},
      {words(5), words(18), std::nullopt, false},
      {"send it now", "Send it now-", std::nullopt, false},
      {"send it now", "Send it now\u2026", std::nullopt, false},
      {"send it now", "Send... it now", std::nullopt, false},
      {"send it now", "Send \u201Cit now.", std::nullopt, false},
      {"send it now", "Send it now.", std::string("  "), false},
      {"send it now", "Send it now.", std::string("Send it now!"), true},
      {"send it now", "!!", std::nullopt, false},
      {"\u2014", "Fine.", std::nullopt, false},
      {"one two three four five", "One.", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The previous text is left empty, so the exception for spelling edits cannot rescue a short
    // candidate.
    const Result result = resultFor(requestCovering(c.source, 1, c.source), c.candidate, c.fluent);
    EXPECT_EQ(State::rewriteIsUsable(result), c.usable) << c.candidate;
  }
}

// A lone letter counts as kept when it stands as its own word or turns up in the changed word.
// After "jon h", "John" and even "jhn" keep the h, while "Jon" and "Jan" lose it.
TEST(RecoveryStateTest, SpokenLettersAndSpellingEdits) {
  struct Case {
    const char* previous;
    const char* heard;
    const char* candidate;
    bool dropsLetter;
    bool spellingEdit;
  };
  const std::vector<Case> cases = {
      {"my name is jon", "my name is jon h", "My name is John.", false, false},
      {"my name is jon", "my name is jon h", "My name is Jon.", true, false},
      {"my name is jon", "my name is jon h", "My name is jon h.", false, false},
      {"my name is jon", "my name is jon h", "My name is jhn.", false, false},
      {"my name is jon", "my name is jon h", "My name is Jan.", true, false},
      {"call bob", "call bob b", "Call Bob b.", false, false},
      {"hi jon", "hi jon j o h n", "Hi John.", false, true},
      {"hi jon", "hi jon john j o h n", "Hi John.", false, true},
      {"hi jon", "hi jon \"j o h n\"", "Hi John.", false, false},
      {"hi jon", "hi jon john", "Hi John.", false, true},
      {"hi jon", "hi jon paul", "Hi John.", false, false},
      {"hi jon", "hello jon john", "Hi John.", false, false},
      {"", "j o h n", "John.", false, false},
  };
  for (const auto& c : cases) {
    const Result result = resultFor(requestCovering(c.heard, 1, c.heard, c.previous), c.candidate);
    EXPECT_EQ(State::dropsIsolatedSpokenLetter(result), c.dropsLetter) << c.heard << " -> " << c.candidate;
    // A spelling edit needs the heard text to start with the previous text and the rest to support
    // the new word, spelled out, spoken whole or both. "paul" does not support "John", "hello jon"
    // is a different start, and an empty previous text has nothing to edit.
    EXPECT_EQ(State::preservesReviewedTextWithSpellingEdit(result, c.candidate), c.spellingEdit)
        << c.heard << " -> " << c.candidate;
  }
  // Under half the source words is usable only as a spelling edit.
  EXPECT_TRUE(State::rewriteIsUsable(resultFor(requestCovering("hi jon j o h n", 1, "hi jon j o h n", "hi jon"),
                                               "Hi John.")));
}

TEST(RecoveryStateTest, AnswersCountersAndIdsAtTheirLimits) {
  State state = freshState();
  state.consumeAlternateSpeech(event(std::string("fine words here"), "transcript"));
  Request top = requestCovering("fine words", std::numeric_limits<uint64_t>::max(), "fine words");
  top.sourceRevision = std::numeric_limits<uint64_t>::max();
  // The stated word count is far beyond the two words in the source, yet "here" is still found as
  // the tail below, so the cut does not rely on this number.
  top.window.sourceScribeWordCount = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(state.acceptRewrite(resultFor(top, "Fine words.")));
  EXPECT_EQ(state.stored().latestAcceptedRewriteID, std::numeric_limits<uint64_t>::max());
  // The new id must be strictly higher at equal source words, and no id is higher than the
  // maximum.
  EXPECT_FALSE(state.acceptRewrite(resultFor(top, "Fine words!"))) << "not newer than itself";
  EXPECT_EQ(state.stored().currentPresentationTranscript, "Fine words. here");
  // Comes to about 700 kilobytes: 100,000 words with a stop after every fiftieth, so 2,000
  // sentences.
  std::string megabyte;
  for (int i = 0; i < 100000; ++i) megabyte += "word" + std::to_string(i % 97) + (i % 50 == 49 ? ". " : " ");
  auto big = event(megabyte, "speechComplete");
  // Checks that the long input is handled and gives at most one request. Whether one is made is
  // left open, since the accepted id is already at its maximum.
  EXPECT_LE(state.consumeAlternateSpeech(big).size(), 1u);
}

}  // namespace
}  // namespace rz
