// Sentence cutting, completed-sentence counts and the rewrite window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript/SpeculativeSentenceRewritePlanner.h"

namespace rz {
namespace {

using Planner = SpeculativeSentenceRewritePlanner;
using Sentences = std::vector<std::string>;

// Each text goes through both the cutter and the counter because the two can differ: the cutter
// also returns a trailing piece that has no stop, and the counter leaves that piece out. Blank
// text gives no sentences.
TEST(SentencePlannerTest, CutsSentences) {
  struct Case {
    const char* text;
    Sentences expected;
    // Counts the pieces that end in a stop, not the cuts made. "Call Dr." is not cut yet counts 1,
    // since the text ends at its stop, while "Hello. World" counts 1 because "World" is still
    // open.
    int64_t completed;
  };
  const std::vector<Case> cases = {
      {"Hello world", {"Hello world"}, 0},
      {"Hello. World", {"Hello.", "World"}, 1},
      {"I paid 3.50 dollars. Then I left.", {"I paid 3.50 dollars.", "Then I left."}, 2},
      {"Talk to Dr. Smith. He knows.", {"Talk to Dr. Smith.", "He knows."}, 2},
      {"See e.g. Paris", {"See e.g. Paris"}, 0},
      {"Is it? yes it is.", {"Is it? yes it is."}, 1},
      {"Really?! Yes.", {"Really?!", "Yes."}, 2},
      {"Go. \"Now\" she said.", {"Go.", "\"Now\" she said."}, 2},
      {"Go. \u201CNow\u201D", {"Go.", "\u201CNow\u201D"}, 1},
      {"Go. (quietly)", {"Go.", "(quietly)"}, 1},
      {"Go. \u201Dno", {"Go. \u201Dno"}, 0},
      {"He left at 5. 6 people stayed.", {"He left at 5.", "6 people stayed."}, 2},
      // Not an abbreviation: the stop before an upper-case letter ends a sentence.
      {"Left the U.S. Then home.", {"Left the U.", "S.", "Then home."}, 3},
      {"Ask Prof. Lee", {"Ask Prof. Lee"}, 0},
      {"Call Dr.", {"Call Dr."}, 1},
      {"  one \n\t two.\u00A0\u00A0Three  ", {"one two.", "Three"}, 1},
      {"Zwei. \u00C4pfel. \u0661 five.", {"Zwei.", "\u00C4pfel.", "\u0661 five."}, 3},
      {"", {}, 0},
      {" \n ", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Planner::sentences(c.text), c.expected) << c.text;
    EXPECT_EQ(Planner::completedSentenceCount(c.text), c.completed) << c.text;
  }
}

// The position has to be that of the stop itself. In "As i.e. this" that is 6, the last stop of
// the abbreviation; position 1 in "Dr. Who" is a letter, so the answer is false.
TEST(SentencePlannerTest, BoundaryAndAbbreviationAtAPosition) {
  EXPECT_TRUE(Planner::isNonTerminalAbbreviation(2, "Dr. Who"));
  EXPECT_TRUE(Planner::isNonTerminalAbbreviation(6, "As i.e. this"));
  EXPECT_FALSE(Planner::isNonTerminalAbbreviation(3, "etc. more"));
  EXPECT_FALSE(Planner::isNonTerminalAbbreviation(1, "Dr. Who"));
  // A stop between two digits belongs to a number. A digit after it is not enough: in the next
  // case a letter comes before the stop, so it is a boundary even with no space behind it.
  EXPECT_FALSE(Planner::isSentenceBoundary(1, "3.5"));
  EXPECT_TRUE(Planner::isSentenceBoundary(2, "No.5"));
  EXPECT_TRUE(Planner::isSentenceBoundary(4, "Done."));
  // A position past the end answers false.
  EXPECT_FALSE(Planner::isSentenceBoundary(99, "Done."));
}

TEST(SentencePlannerTest, EvidenceSourceRawValues) {
  using Source = SpeculativeTranscriptEvidenceSource;
  EXPECT_EQ(rawValue(Source::thoughtfulScribe), "thoughtful_scribe");
  EXPECT_EQ(rawValue(Source::alternateSpeech), "alternateSpeech");
  EXPECT_EQ(rawValue(Source::primarySpeech), "primary");
  // Lookup goes by the raw value, so "primary" is found and the enumerator's own name is not.
  EXPECT_EQ(evidenceSourceNamed("primary"), Source::primarySpeech);
  EXPECT_EQ(evidenceSourceNamed("primarySpeech"), std::nullopt);
  EXPECT_FALSE(isSingleFastProvider(Source::thoughtfulScribe));
  EXPECT_TRUE(isSingleFastProvider(Source::alternateSpeech));
  EXPECT_TRUE(isSingleFastProvider(Source::primarySpeech));
}

TEST(SentencePlannerTest, MakesWindows) {
  const std::string four = "One. Two. Three. Four.";
  {
    // The last three sentences are offered for rewriting and what comes before them is read-only
    // context. With no separate source given, the source is the full text, context included.
    const auto window = Planner::makeWindow(four, std::nullopt, {}, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->readOnlyContextTranscript, "One.");
    EXPECT_EQ(window->authenticScribeText, "Two. Three. Four.");
    EXPECT_EQ(window->sourceScribeTranscript, four);
    EXPECT_EQ(window->sourceScribeWordCount, 4);
    EXPECT_EQ(window->previouslyAcceptedTranscript, "");
    EXPECT_FALSE(window->suppressHistoricalEvidence);
  }
  {
    // Accepted text stands as context in place of the raw sentence, but only
    // when it has enough sentences.
    const auto corrected = Planner::makeWindow(four, std::string("Uno. Dos."), {}, std::nullopt, std::nullopt, false);
    // Four sentences less the three to rewrite leave one for context. The accepted text has two,
    // so its first one serves.
    EXPECT_EQ(corrected->readOnlyContextTranscript, "Uno.");
    const auto tooShort =
        Planner::makeWindow("A. B. C. D. E.", std::string("Uno."), {}, std::nullopt, std::nullopt, false);
    // Five sentences leave two for context, and one accepted sentence cannot fill them, so the raw
    // pair is used.
    EXPECT_EQ(tooShort->readOnlyContextTranscript, "A. B.");
    EXPECT_EQ(tooShort->authenticScribeText, "C. D. E.");
  }
  {
    // With true as the last argument nothing is split off as context, although the text has more
    // than three sentences.
    const auto whole = Planner::makeWindow(four, std::string("Uno.  Dos..."), {}, std::string("One... Two"),
                                           std::string(" on\ndevice "), true);
    EXPECT_EQ(whole->readOnlyContextTranscript, "");
    EXPECT_EQ(whole->authenticScribeText, four);
    // The separately passed source replaces the text here and is cleaned: the ellipsis goes, and
    // the word count of 2 is taken from the result.
    EXPECT_EQ(whole->sourceScribeTranscript, "One Two");
    EXPECT_EQ(whole->sourceScribeWordCount, 2);
    EXPECT_EQ(whole->supportingAppleTranscript, "on device");
    // The corrected text is cut into sentences, not cleaned.
    EXPECT_EQ(whole->previouslyAcceptedTranscript, "Uno. Dos...");
  }
  std::vector<std::string> partials;
  for (int i = 1; i <= 20; ++i) partials.push_back("A. B. C. Partial " + std::to_string(i) + ".");
  partials[19] = " ";
  const auto history = Planner::makeWindow("Hi.", std::nullopt, partials, std::nullopt, std::nullopt, false);
  // Partials 9 to 19 remain, which fits taking the last twelve (9 to 20) and then dropping the
  // blank twentieth. Each one is also cut to its last three sentences, so the leading "A." is
  // gone.
  ASSERT_EQ(history->scribePartialHistory.size(), 11u);
  EXPECT_EQ(history->scribePartialHistory.front(), "B. C. Partial 9.");
  EXPECT_EQ(history->scribePartialHistory.back(), "B. C. Partial 19.");
  EXPECT_EQ(Planner::makeWindow("", std::nullopt, {}, std::nullopt, std::nullopt, true), std::nullopt);
  // Text with no words, here only whitespace and a dash, gives no window, just as empty text does.
  EXPECT_EQ(Planner::makeWindow(" \n\u2014 ", std::nullopt, {}, std::nullopt, std::nullopt, true), std::nullopt);
}

}  // namespace
}  // namespace rz
