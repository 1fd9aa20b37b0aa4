// The spoken-feedback split of a dictation: each operation in each phase,
// the final text of a recording, the return to the original, the words and
// the joining rules, and a boundary whose provider rewrote its opening.
#include <gtest/gtest.h>

#include <functional>

#include "reporting/DictationFeedback.h"

namespace rz {
namespace {

using Phase = FeedbackDictationSession::Phase;
using std::nullopt;

// A session in `phase` with the original "Dear team" preserved and the
// provider's last words "we ship" seen past the boundary.
FeedbackDictationSession in(Phase phase) {
  FeedbackDictationSession session;
  session.phase = phase;
  session.preservedOriginalTranscript = " Dear team ";
  session.boundary.providerWords = {"we", "ship"};
  return session;
}

TEST(FeedbackDictationSession, OperationsByPhase) {
  struct Row {
    const char* name;
    Phase from;
    std::function<std::optional<std::string>(FeedbackDictationSession&)> operation;
    std::optional<std::string> result;
    Phase to;
    std::string preserved;  // afterwards
    int retired;
  };
  auto begin = [](FeedbackDictationSession& s) { return s.beginFeedback(); };
  auto complete = [](FeedbackDictationSession& s) { return s.completeFeedbackEntryBoundary("we ship today"); };
  auto completeLatest = [](FeedbackDictationSession& s) { return s.completeFeedbackEntryBoundaryUsingLatestSnapshot(); };
  auto observe = [](FeedbackDictationSession& s) {
    return std::optional<std::string>(s.observeProviderTranscript("no  that\twas\nwrong"));
  };
  auto terminal = [](FeedbackDictationSession& s) {
    return std::optional<std::string>(s.terminalTranscript("no that was wrong"));
  };
  auto restore = [](FeedbackDictationSession& s) { return s.restoreOriginal(); };
  auto restart = [](FeedbackDictationSession& s) { return s.beginRestoredOriginalProviderSession(); };
  const Row rows[] = {
      {"begin from ordinary", Phase::ordinary, begin, "", Phase::awaitingFeedbackBoundary, " Dear team ", 0},
      {"begin from restored", Phase::restoredOriginal, begin, "", Phase::awaitingFeedbackBoundary, " Dear team ", 0},
      {"begin while awaiting", Phase::awaitingFeedbackBoundary, begin, nullopt, Phase::awaitingFeedbackBoundary,
       " Dear team ", 0},
      {"begin in feedback", Phase::feedback, begin, nullopt, Phase::feedback, " Dear team ", 0},
      {"begin awaiting restart", Phase::awaitingOriginalRestart, begin, nullopt, Phase::awaitingOriginalRestart,
       " Dear team ", 0},
      {"boundary with a transcript", Phase::awaitingFeedbackBoundary, complete, "", Phase::feedback,
       "Dear team we ship today", 0},
      {"boundary from the last words", Phase::awaitingFeedbackBoundary, completeLatest, "", Phase::feedback,
       "Dear team we ship", 0},
      {"boundary outside its phase", Phase::ordinary, completeLatest, nullopt, Phase::ordinary, " Dear team ", 0},
      {"ordinary shows the words", Phase::ordinary, observe, "no that was wrong", Phase::ordinary, " Dear team ", 0},
      {"awaiting the boundary shows nothing", Phase::awaitingFeedbackBoundary, observe, "",
       Phase::awaitingFeedbackBoundary, " Dear team ", 0},
      {"feedback shows only its own words", Phase::feedback, observe, "no that was wrong", Phase::feedback,
       " Dear team ", 0},
      {"awaiting restart ignores the provider", Phase::awaitingOriginalRestart, observe, "Dear team we ship",
       Phase::awaitingOriginalRestart, " Dear team ", 0},
      {"restored appends after the original", Phase::restoredOriginal, observe, "Dear team no that was wrong",
       Phase::restoredOriginal, " Dear team ", 0},
      {"final in ordinary", Phase::ordinary, terminal, "no that was wrong", Phase::ordinary, " Dear team ", 0},
      {"final while awaiting the boundary keeps every word", Phase::awaitingFeedbackBoundary, terminal,
       "Dear team no that was wrong", Phase::feedback, "Dear team no that was wrong", 0},
      {"final in feedback leaves the feedback out", Phase::feedback, terminal, "Dear team",
       Phase::awaitingOriginalRestart, " Dear team ", 4},
      {"final in restored", Phase::restoredOriginal, terminal, "Dear team no that was wrong", Phase::restoredOriginal,
       " Dear team ", 0},
      {"final awaiting restart", Phase::awaitingOriginalRestart, terminal, "Dear team we ship",
       Phase::awaitingOriginalRestart, " Dear team ", 0},
      {"restore from feedback", Phase::feedback, restore, "Dear team", Phase::awaitingOriginalRestart, " Dear team ", 2},
      {"restore elsewhere", Phase::restoredOriginal, restore, nullopt, Phase::restoredOriginal, " Dear team ", 0},
      {"restart without the whole draft", Phase::awaitingOriginalRestart, restart, "Dear team", Phase::restoredOriginal,
       " Dear team ", 0},
      {"restart elsewhere", Phase::feedback, restart, nullopt, Phase::feedback, " Dear team ", 0},
  };
  for (const auto& row : rows) {
    auto session = in(row.from);
    const auto before = session;
    EXPECT_EQ(row.operation(session), row.result) << row.name;
    EXPECT_EQ(session.phase, row.to) << row.name;
    EXPECT_EQ(session.preservedOriginalTranscript, row.preserved) << row.name;
    EXPECT_EQ(session.retiredFeedbackWordCount, row.retired) << row.name;
    if (!row.result) {
      EXPECT_EQ(session, before) << row.name << ": an operation outside its phases changes nothing";
    }
    EXPECT_EQ(session.isFeedbackActive(), row.to == Phase::awaitingFeedbackBoundary || row.to == Phase::feedback);
  }
}

TEST(FeedbackDictationSession, AFeedbackEntryAndTheWayBack) {
  FeedbackDictationSession session;
  EXPECT_EQ(session.observeProviderTranscript("Dear team"), "Dear team");
  EXPECT_EQ(session.beginFeedback(), "");
  EXPECT_EQ(session.observeProviderTranscript("Dear team we ship"), "");
  EXPECT_EQ(session.originalTranscript(), "Dear team we ship");  // still grows
  EXPECT_EQ(session.completeFeedbackEntryBoundaryUsingLatestSnapshot(), "");
  const auto generation = session.boundary.generation;
  EXPECT_EQ(generation, 1u);
  // A dedicated feedback recording: its first words show alone.
  EXPECT_EQ(session.observeProviderTranscript("the second"), "the second");
  EXPECT_EQ(session.terminalTranscript("the second word was lost"), "Dear team we ship");
  EXPECT_EQ(session.retiredFeedbackWordCount, 5);
  EXPECT_EQ(session.boundary.generation, generation + 1);
  EXPECT_EQ(session.observeProviderTranscript("ignored"), "Dear team we ship");
  EXPECT_EQ(session.beginRestoredOriginalProviderSession(), "Dear team we ship");
  EXPECT_EQ(session.phase, Phase::restoredOriginal);
  EXPECT_EQ(session.observeProviderTranscript("today"), "Dear team we ship today");
  EXPECT_EQ(session.terminalTranscript("today."), "Dear team we ship today.");
  EXPECT_EQ(session.boundary.generation, generation + 2);

  // A provider that carries the whole draft over presents it itself.
  FeedbackDictationSession owned;
  owned.phase = Phase::awaitingOriginalRestart;
  owned.preservedOriginalTranscript = "  Hello \n world ";
  owned.restartedProviderOwnsWholeDraft = true;
  EXPECT_EQ(owned.beginRestoredOriginalProviderSession(), "Hello world");
  EXPECT_EQ(owned.phase, Phase::ordinary);
  EXPECT_EQ(owned.preservedOriginalTranscript, "");
  EXPECT_FALSE(owned.restartedProviderOwnsWholeDraft);
  EXPECT_EQ(owned.observeProviderTranscript("Hello world again"), "Hello world again");
}

TEST(FeedbackDictationSession, WordsJoinsAndPhaseTexts) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(FeedbackTranscriptBoundary::words("  one two\t\ttwo?\n three \u2003four\u00a0five "),
            (Words{"one", "two", "two?", "three", "four", "five"}));
  EXPECT_EQ(FeedbackTranscriptBoundary::words(" \n\t "), Words{});
  EXPECT_EQ(FeedbackTranscriptBoundary::words("caf\xc3\xa9 \xff x"), (Words{"caf\xc3\xa9", "\xff", "x"}));
  EXPECT_EQ(FeedbackDictationSession::join("  Hello world ", ""), "Hello world");
  EXPECT_EQ(FeedbackDictationSession::join("", ""), "");
  EXPECT_EQ(FeedbackDictationSession::join("a\n", "\tb"), "a b");
  EXPECT_EQ(FeedbackDictationSession::join(" ", "b"), "b");
  const std::pair<Phase, const char*> phases[] = {{Phase::ordinary, "ordinary"},
                                                  {Phase::awaitingFeedbackBoundary, "awaiting_feedback_boundary"},
                                                  {Phase::feedback, "feedback"},
                                                  {Phase::awaitingOriginalRestart, "awaiting_original_restart"},
                                                  {Phase::restoredOriginal, "restored_original"}};
  for (const auto& [phase, text] : phases) {
    EXPECT_EQ(rawText(phase), std::string(text));
    EXPECT_EQ(feedbackDictationPhase(text), phase);
  }
  EXPECT_FALSE(feedbackDictationPhase("Feedback"));
}

TEST(FeedbackTranscriptBoundary, AProviderThatRewritesItsOpeningMakesTheBoundaryAmbiguous) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(FeedbackTranscriptBoundary::mapBoundary(2, {"one", "two", "three"}, {"one", "two", "four"}), 2);
  EXPECT_EQ(FeedbackTranscriptBoundary::mapBoundary(2, {"one", "two", "three"}, {"One", "two", "four"}), nullopt);
  EXPECT_EQ(FeedbackTranscriptBoundary::mapBoundary(5, {"one"}, {"one", "x"}), 1);  // at most the old count
  EXPECT_EQ(FeedbackTranscriptBoundary::mapBoundary(-3, {"one"}, {}), 0);
  EXPECT_EQ(FeedbackTranscriptBoundary::mapBoundary(2, {"one", "two"}, {"one"}), nullopt);

  FeedbackTranscriptBoundary boundary;
  boundary.providerWords = {"one", "two", "three"};
  boundary.consumedProviderBoundary = 2;
  EXPECT_EQ(boundary.visibleTranscript("one two four"), "four");
  EXPECT_EQ(boundary.visibleTranscript("One two four"), "");
  EXPECT_TRUE(boundary.hasAmbiguousContinuation);
  EXPECT_EQ(boundary.ambiguousTranscriptForManualReview, "One two four");
  EXPECT_EQ(boundary.consumedProviderBoundary, 3);
  EXPECT_EQ(boundary.visibleTranscript("One two four five"), "");
  EXPECT_EQ(boundary.ambiguousTranscriptForManualReview, "One two four five");
  EXPECT_EQ(boundary.visibleTranscript("  "), "");
  EXPECT_EQ(boundary.ambiguousTranscriptForManualReview, "One two four five");  // kept when nothing was said
  EXPECT_EQ(boundary.providerWords, Words{});
  const auto generation = boundary.generation;
  boundary.reset();
  EXPECT_EQ(boundary, (FeedbackTranscriptBoundary{0, false, nullopt, generation + 1, {}, 0}));
  EXPECT_EQ(boundary.visibleTranscript("fresh words"), "fresh words");
}

}  // namespace
}  // namespace rz
