// The review result shape under spoken-correction protections, the undo
// button's drawing plan, and properties of the change classification and
// the prefix restoration over generated text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"
#include "transcript/CorrectionUndo.h"
#include "transcript/ScopedTranscriptReview.h"
#include "transcript_text_generator.h"

namespace rz {
namespace {

// Checks the error names, the undo symbol's plan, and change classification and prefix restoration
// on random text. The random tests start from fixed seeds, so the same build repeats the same
// rounds. Restoration is checked backwards: a correction is made from a prefix of the draft, the
// result shows where the kept text begins in the draft, and isWordCharacter looks at both sides of
// that point.
TEST(SpokenCorrectionTest, ErrorCasesAreNamedForTheTrace) {
  EXPECT_EQ(caseName(SpokenCorrectionError::invalidCorrectionEvidence), "invalidCorrectionEvidence");
  EXPECT_EQ(caseName(SpokenCorrectionError::protectedCorrectionChanged), "protectedCorrectionChanged");
  try {
    throw SpokenCorrectionFailure(SpokenCorrectionError::protectedCorrectionChanged);
  } catch (const SpokenCorrectionFailure& failure) {
    EXPECT_EQ(failure.error(), SpokenCorrectionError::protectedCorrectionChanged);
    EXPECT_STREQ(failure.what(), "protectedCorrectionChanged");
  }
}

TEST(CorrectionUndoDrawingTest, PlansTheCentredSymbol) {
  struct Case {
    double width, height;
    std::optional<std::string> tint;
    bool symbolExists;
    std::optional<CorrectionUndoSymbolDrawing> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The origin is half the space left over on each axis: at 60 by 22 the symbol is 9 wide, so x is
  // (60 - 9) / 2 = 25.5 and y is (22 - 9) / 2 = 6.5. Without a tint the colour is labelColor; a
  // missing symbol, a zero height or a NaN height gives no plan.
  const std::vector<Case> cases = {
      {44, 44, std::nullopt, true, CorrectionUndoSymbolDrawing{"arrow.uturn.backward", 18, "medium", "labelColor", 13, 13, 18}},
      {60, 22, std::string("systemRed"), true,
       CorrectionUndoSymbolDrawing{"arrow.uturn.backward", 9, "medium", "systemRed", 25.5, 6.5, 9}},
      {44, 44, std::nullopt, false, std::nullopt},
      {44, 0, std::nullopt, true, std::nullopt},
      {44, nan, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(correctionUndoSymbolDrawing(c.width, c.height, c.tint, "arrow.uturn.backward", c.symbolExists), c.expected)
        << c.width << "x" << c.height;
}

TEST(CorrectionUndoPropertyTest, ATextComparedWithItselfIsUnchanged) {
  std::mt19937 random(7);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = testing_text::generatedTranscript(random, 1 + round % 30);
    ASSERT_EQ(CorrectionUndo::changeKind(text, text), CorrectionUndo::ChangeKind::unchanged) << text;
  }
}

// With no character on the asked side, as at either end of the text, the answer is false. A
// character is judged by its first scalar, so e with a combining accent counts as a letter.
bool isWordCharacter(std::string_view text, std::size_t byteOffset, bool before) {
  const auto boundaries = platform::characterBoundaries(text);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const bool hit = before ? boundaries[i + 1] == byteOffset : boundaries[i] == byteOffset;
    if (!hit) continue;
    const auto scalar = platform::firstScalar(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]));
    return scalar && platform::isLetterMarkOrNumber(*scalar);
  }
  return false;
}

TEST(CorrectionUndoPropertyTest, RestoringPrefixNeverCutsInsideAWord) {
  std::mt19937 random(11);
  int restored = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string draft = platform::wellFormedUTF8(testing_text::generatedTranscript(random, 2 + round % 30));
    const auto boundaries = platform::characterBoundaries(draft);
    // Index 0 is left out so that the correction holds at least one character.
    std::uniform_int_distribution<std::size_t> cutAt(1, boundaries.size() - 1);
    std::string corrected = draft.substr(0, boundaries[cutAt(random)]);
    if (round % 3 == 0) corrected = platform::lowercased(corrected);
    const CorrectionUndo undo{1, "BEFORE", corrected};
    const auto result = undo.restoringPrefix(draft);
    // A refusal is a valid answer; the count after the loop keeps the test from passing on
    // refusals alone.
    if (!result) continue;
    ++restored;
    ASSERT_EQ(result->rfind("BEFORE", 0), 0u) << draft;
    // Skips the six bytes of BEFORE and the one separator after them.
    const std::string rest = result->size() > 6 ? result->substr(7) : "";
    const std::string trimmedDraft = platform::trimmingWhitespaceAndNewlines(draft);
    // The unsigned subtraction below would wrap if the kept text were the longer one.
    ASSERT_GE(trimmedDraft.size(), rest.size());
    const std::size_t leading = draft.find(trimmedDraft);
    // For the draft " Hi there " and a kept "there", this is 1 + 8 - 5 = 4, where "there" starts.
    const std::size_t cut = leading + trimmedDraft.size() - rest.size();
    ASSERT_EQ(draft.substr(cut, rest.size()), rest) << draft;
    if (!rest.empty() && cut > 0) {
      EXPECT_FALSE(isWordCharacter(draft, cut, true) && isWordCharacter(draft, cut, false))
          << "cut inside a word: " << draft << " | corrected: " << corrected;
    }
  }
  EXPECT_GT(restored, 100);
}

}  // namespace
}  // namespace rz
