// One dictation scripted through the speculative recovery state: provider
// turns become rewrite requests, rewrites come back in and out of order and
// are accepted or refused for the reasons the state counts, a request is
// rebased, an earlier draft is restored, and exactly one final transcript is
// handed over.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript/SpeculativeTranscriptRecoveryState.h"

namespace rz {
namespace {

using State = SpeculativeTranscriptRecoveryState;
using Request = SpeculativeTranscriptRewriteRequest;
using Result = SpeculativeTranscriptRewriteResult;
using Kind = CorrectionUndo::ChangeKind;
using Disposition = SpeculativeTranscriptDelivery::Disposition;

// The clock starts at 0 and the mode is primary speech only, which is why the requests below name
// primarySpeech as their evidence.
State freshState() {
  return State(SpeculativeTranscriptRecoveryConfiguration{}, SpeculativeTranscriptRecoveryMode::primarySpeechOnly, 0);
}

// An event in the middle of a turn. The transcript holds the whole dictation so far, while the
// turn text holds just the current turn; the state uses both to tell new words from covered ones.
AlternateSpeechEvent live(const std::string& transcript, const std::string& turn) {
  AlternateSpeechEvent event;
  event.transcript = transcript;
  event.eventType = "transcript";
  event.continuationConfidence = 0.5;
  event.allowsRewriteRequest = true;
  event.alternateSpeechTurnTranscript = turn;
  return event;
}

// Differs from a live event only in its type, so a request that follows is due to the turn ending
// and not to the text or the permission flag.
AlternateSpeechEvent turnEnd(const std::string& transcript, const std::string& turn) {
  AlternateSpeechEvent event = live(transcript, turn);
  event.eventType = "speechComplete";
  return event;
}

// Carries no transcript, so it does not count as a new source revision.
AlternateSpeechEvent turnStart() {
  AlternateSpeechEvent event;
  event.eventType = "speechStart";
  event.allowsRewriteRequest = true;
  return event;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. On a mismatch it
// hands back a default request, so the caller's own checks fail instead of reading a missing one.
Request requestOf(const std::vector<SpeculativeTranscriptRecoveryAction>& actions) {
  EXPECT_EQ(actions.size(), 1u);
  if (actions.empty() || !actions[0].request) return {};
  EXPECT_EQ(actions[0].kind, SpeculativeTranscriptRecoveryAction::Kind::requestRewrite);
  return *actions[0].request;
}

// The steps share one state and cannot be reordered: request ids, the accepted draft and the
// rejection counters each build on the steps before.
TEST(SpeculativeRecoveryDictationTest, OneDictationFromFirstWordToDelivery) {
  State state = freshState();
  EXPECT_EQ(state.stored().currentPresentationTranscript, "");

  // Turn 1.
  EXPECT_TRUE(state.consumeAlternateSpeech(turnStart()).empty());
  // A live event asks for nothing even though it permits rewriting; the request waits for the end
  // of the turn.
  EXPECT_TRUE(state.consumeAlternateSpeech(live("we meet at 5", "we meet at 5")).empty());
  EXPECT_EQ(state.stored().currentPresentationTranscript, "we meet at 5");
  const Request first = requestOf(state.consumeAlternateSpeech(turnEnd("we meet at 5.", "we meet at 5.")));
  EXPECT_EQ(first.id, 1u);
  // Revision 1 is the live text and 2 is the same text with its stop.
  EXPECT_EQ(first.sourceRevision, 2u);
  EXPECT_EQ(first.fastBoundaryWordCount, 4);
  EXPECT_EQ(first.evidenceSource, SpeculativeTranscriptEvidenceSource::primarySpeech);
  EXPECT_EQ(first.window.authenticScribeText, "we meet at 5.");
  EXPECT_EQ(first.window.readOnlyContextTranscript, "");
  EXPECT_EQ(first.window.previouslyAcceptedTranscript, "");
  EXPECT_EQ(first.window.sourceScribeWordCount, 4);
  // The same turn end again is already queued.
  EXPECT_TRUE(state.consumeAlternateSpeech(turnEnd("we meet at 5.", "we meet at 5.")).empty());
  EXPECT_EQ(state.stored().alternateSpeechTurnSequence, 1u);

  // Turn 2.
  state.consumeAlternateSpeech(turnStart());
  state.consumeAlternateSpeech(live("we meet at 5. bring snacks", "bring snacks"));
  const Request second =
      requestOf(state.consumeAlternateSpeech(turnEnd("we meet at 5. bring snacks.", "bring snacks.")));
  EXPECT_EQ(second.id, 2u);
  // Nothing has been accepted yet, so the window spans both turns and not just the newest one.
  EXPECT_EQ(second.window.authenticScribeText, "we meet at 5. bring snacks.");
  EXPECT_EQ(second.window.sourceScribeWordCount, 6);
  // Maps request id to turn sequence. The baseline map stays empty because no draft had been
  // accepted when either request was made.
  EXPECT_EQ(state.stored().alternateSpeechRequestTurnSequences, (std::map<uint64_t, uint64_t>{{1, 1}, {2, 2}}));
  EXPECT_TRUE(state.stored().alternateSpeechRequestAcceptedBaselineIDs.empty());

  // The later request is answered first and accepted through a review that
  // carries protections; a review whose text differs is ignored.
  const Result secondResult{second, "We meet at five. Bring snacks.", std::nullopt};
  // The 3 matches the zero-based place of "five" in "We meet at five.", followed by the corrected
  // word and the word as heard.
  const ProtectedCorrection five{"c1", 3, {"five"}, {"5"}};
  EXPECT_FALSE(state.acceptReviewedRewrite(secondResult, {{"something else", {}, "g0", "p"}, {five}}));
  EXPECT_TRUE(state.acceptReviewedRewrite(secondResult, {{secondResult.rewrittenTranscript, {}, "g1", "p"}, {five}}));
  EXPECT_EQ(state.stored().latestAcceptedRewriteID, 2u);
  EXPECT_EQ(state.stored().currentPresentationTranscript, "We meet at five. Bring snacks.");
  // The undo holds the text shown before the rewrite and the text after it, under the id of the
  // accepted request.
  EXPECT_EQ(state.stored().correctionUndo, (CorrectionUndo{2, "we meet at 5. bring snacks.", "We meet at five. Bring snacks."}));
  // Turning "5" into "five" changes a word, so the kind is content even though both sides have six
  // words.
  EXPECT_EQ(state.stored().correctionUndoDecision, (CorrectionUndoDecision{2, Kind::content, 6, 6}));
  EXPECT_EQ(state.stored().spokenCorrectionProtections, std::vector<ProtectedCorrection>{five});
  EXPECT_TRUE(state.stored().correctionUndoProtections.empty());
  // Request 2 covered the text of both turns, so accepting it settles turn 1 as well and no
  // evidence or pending entry is left for either.
  EXPECT_TRUE(state.stored().alternateSpeechCompletedTurnEvidence.empty());
  EXPECT_TRUE(state.stored().alternateSpeechRequestTurnSequences.empty());

  // The earlier request comes back late: stale, and counted nowhere.
  EXPECT_FALSE(state.acceptRewrite({first, "We meet at five.", std::nullopt}));
  EXPECT_EQ(state.stored().supersededBaselineRejectionCount, 0);
  EXPECT_EQ(state.stored().isolatedSpokenLetterRejectionCount, 0);

  // Turns 3 and 4 are requested on the accepted draft 2.
  state.consumeAlternateSpeech(live("we meet at 5. bring snacks. and drinks", "and drinks"));
  // The shown text is the accepted draft followed by the words heard after its source. The raw
  // transcript still says "5", so the new words cannot be found by comparing it with the draft
  // itself.
  EXPECT_EQ(state.stored().currentPresentationTranscript, "We meet at five. Bring snacks. and drinks");
  const Request third = requestOf(
      state.consumeAlternateSpeech(turnEnd("we meet at 5. bring snacks. and drinks.", "and drinks.")));
  EXPECT_EQ(third.id, 3u);
  // The text to rewrite starts from the accepted draft, while the source keeps the raw words. The
  // raw form is what later gets matched against the provider's transcript.
  EXPECT_EQ(third.window.authenticScribeText, "We meet at five. Bring snacks. and drinks.");
  EXPECT_EQ(third.window.previouslyAcceptedTranscript, "We meet at five. Bring snacks.");
  EXPECT_EQ(third.window.sourceScribeTranscript, "we meet at 5. bring snacks. and drinks.");
  const Request fourth = requestOf(
      state.consumeAlternateSpeech(turnEnd("we meet at 5. bring snacks. and drinks. see you", "see you")));
  EXPECT_EQ(fourth.id, 4u);
  // Request id to the id of the accepted draft it was built on. Both point to 2, which is why
  // accepting 3 leaves 4 out of date.
  EXPECT_EQ(state.stored().alternateSpeechRequestAcceptedBaselineIDs,
            (std::map<uint64_t, uint64_t>{{3, 2}, {4, 2}}));

  // 3 is accepted; 4, built on draft 2, is now superseded.
  EXPECT_TRUE(state.acceptRewrite({third, "We meet at five. Bring snacks and drinks.", std::nullopt}));
  // "Bring snacks. and drinks." only loses a stop, hence punctuation only. The eight words are
  // those request 3 covers; the tail "see you" is left out of the count.
  EXPECT_EQ(state.stored().correctionUndoDecision, (CorrectionUndoDecision{3, Kind::punctuationOnly, 8, 8}));
  EXPECT_EQ(state.stored().correctionUndo->id, 2u) << "a punctuation change keeps the content undo";
  // Request 3 did not cover "see you", so those words are shown after the new draft.
  EXPECT_EQ(state.stored().currentPresentationTranscript, "We meet at five. Bring snacks and drinks. see you");
  // The newer id is not enough: the request still names draft 2 as its previous text, so accepting
  // it would replace a draft it was not based on.
  EXPECT_FALSE(state.acceptRewrite({fourth, "We meet at five. Bring snacks and drinks. See you.", std::nullopt}));
  EXPECT_EQ(state.stored().supersededBaselineRejectionCount, 1);

  // Rebased onto draft 3, it is accepted.
  const Request rebased = state.rebasedRewriteRequest(fourth);
  EXPECT_EQ(rebased.id, 4u);
  EXPECT_EQ(rebased.window.authenticScribeText, "We meet at five. Bring snacks and drinks. see you");
  EXPECT_EQ(rebased.window.previouslyAcceptedTranscript, "We meet at five. Bring snacks and drinks.");
  EXPECT_EQ(rebased.window.sourceScribeTranscript, fourth.window.sourceScribeTranscript);
  EXPECT_EQ(state.rebasedRewriteRequest(rebased), rebased) << "a current request stays as it is";
  EXPECT_TRUE(state.acceptRewrite({rebased, "We meet at five. Bring snacks and drinks. See you.", std::nullopt}));
  // "see you" became "See you.", which changes a capital and a stop but no word.
  EXPECT_EQ(state.stored().correctionUndoDecision->kind, Kind::punctuationAndCapitalization);
  EXPECT_EQ(state.completedDraftTranscript(), "We meet at five. Bring snacks and drinks. See you.");

  // Turn 5 is one spelled letter; a rewrite that loses it is counted, one
  // ending in a hyphen is unusable, one that keeps it is accepted.
  const Request fifth = requestOf(
      state.consumeAlternateSpeech(turnEnd("we meet at 5. bring snacks. and drinks. see you h", "h")));
  EXPECT_EQ(fifth.id, 5u);
  EXPECT_EQ(fifth.window.authenticScribeText, "We meet at five. Bring snacks and drinks. See you. h");
  EXPECT_FALSE(state.acceptRewrite({fifth, "We meet at five. Bring snacks and drinks. See you.", std::nullopt}));
  EXPECT_EQ(state.stored().isolatedSpokenLetterRejectionCount, 1);
  // The letter is present here, so the letter counter stays at 1; the refusal comes from the
  // ending alone.
  EXPECT_FALSE(state.acceptRewrite({fifth, "We meet at five. Bring snacks and drinks. See you. H-", std::nullopt}));
  EXPECT_EQ(state.stored().isolatedSpokenLetterRejectionCount, 1);
  EXPECT_EQ(state.stored().supersededBaselineRejectionCount, 1);
  // Refusals leave the accepted draft in place, and the same request can still be answered by a
  // better rewrite.
  EXPECT_EQ(state.stored().latestAcceptedRewriteID, 4u);
  EXPECT_TRUE(state.acceptRewrite({fifth, "We meet at five. Bring snacks and drinks. See you. H.", std::nullopt}));

  // The user undoes back to an earlier draft.
  const ProtectedCorrection restoredProtection{"c0", 0, {"We"}, {"we"}};
  state.restoreDraftTimeline("We meet at five. Bring snacks.", {restoredProtection});
  // One above the highest id so far, 5, so answers to earlier requests count as older than the
  // restored draft. No request was made, so the last requested id stays 5.
  EXPECT_EQ(state.stored().latestAcceptedRewriteID, 6u);
  EXPECT_EQ(state.stored().latestRequestedRewriteID, 5u);
  EXPECT_EQ(state.stored().currentPresentationTranscript, "We meet at five. Bring snacks.");
  // The protections passed with the restored draft replace the earlier ones and are not merged
  // with them.
  EXPECT_EQ(state.stored().spokenCorrectionProtections, std::vector<ProtectedCorrection>{restoredProtection});
  EXPECT_FALSE(state.stored().correctionUndo);
  EXPECT_TRUE(state.stored().alternateSpeechCompletedTurnEvidence.empty());
  state.consumeAlternateSpeech(live("we meet at 5. bring snacks. and drinks. see you h and more", "and more"));
  // The restored draft stands for everything heard up to the restore, so "and drinks" and "see you
  // h" do not come back; only the words heard after it follow.
  EXPECT_EQ(state.stored().currentPresentationTranscript, "We meet at five. Bring snacks. and more");

  // Exactly one delivery; afterwards nothing changes.
  const uint64_t revision = state.stored().revision;
  const auto delivery = state.terminalDelivery();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->text, "We meet at five. Bring snacks. and more");
  // The tail "and more" was not part of any rewrite, and the disposition says so.
  EXPECT_EQ(delivery->disposition, Disposition::acceptedRewriteWithTail);
  EXPECT_EQ(delivery->revision, revision);
  // A full copy taken after delivery, so the last comparison covers every field the state's
  // equality looks at, not just the text.
  const State closed = state;
  EXPECT_FALSE(state.terminalDelivery());
  // Before delivery a new turn end like this one would produce a request.
  EXPECT_TRUE(state.consumeAlternateSpeech(turnEnd("more words. Again.", "Again.")).empty());
  state.restoreDraftTimeline("anything", {});
  EXPECT_FALSE(state.acceptRewrite({fifth, "Anything else.", std::nullopt}));
  EXPECT_EQ(state, closed);
}

}  // namespace
}  // namespace rz
