// The shared insertion words: a source's log word reads back as the same
// source and nothing else does; only a confirmed paste counts as inserted.
#include "coordination/TranscriptInsertionVocabulary.h"

#include <gtest/gtest.h>

namespace rz {
namespace {

using Source = TranscriptInsertionSource;
using Action = PasteCompletionAction;

// The first two tests walk a table in which each row holds an input and its expected answers, and
// the word or name streamed into an expectation tells which row failed. Source words are checked
// both ways, value to text and text to value, so a spelling changed on one side alone is caught.
// The last test compares two-field values, varying one field at a time.
TEST(TranscriptInsertionVocabulary, SourceWordsReadBackAndUnknownWordsGiveNone) {
  const struct {
    Source source;
    const char* word;
  } known[] = {
      {Source::liveDictation, "live_dictation"},
      {Source::lastDictationRecovery, "last_dictation_recovery"},
      {Source::sessionHistoryRecovery, "session_history_recovery"},
  };
  for (const auto& row : known) {
    EXPECT_STREQ(rawText(row.source), row.word);
    EXPECT_EQ(transcriptInsertionSource(row.word), row.source) << row.word;
  }
  // The near misses pin exact matching: the enumerator's own spelling, another letter case and a
  // trailing space must all give nullopt, so a lookup that trims or folds case fails here.
  for (const char* unknown : {"", "liveDictation", "LIVE_DICTATION", "live_dictation ", "history"}) {
    EXPECT_EQ(transcriptInsertionSource(unknown), std::nullopt) << '"' << unknown << '"';
  }
}

TEST(TranscriptInsertionVocabulary, OnlyFinishTickAndSubmitAreConfirmed) {
  const struct {
    Action action;
    const char* name;
    bool confirmed;
  } rows[] = {
      {Action::finishTick, "finishTick", true},         {Action::submit, "submit", true},
      {Action::leaveForUser, "leaveForUser", false},    {Action::failUnconfirmed, "failUnconfirmed", false},
      {Action::failUnsafe, "failUnsafe", false},
  };
  for (const auto& row : rows) {
    EXPECT_STREQ(caseName(row.action), row.name);
    EXPECT_EQ(isConfirmedInsertion(row.action), row.confirmed) << row.name;
  }
}

TEST(TranscriptInsertionVocabulary, PracticeAttemptsAreEqualOnlyWhenBothFieldsAre) {
  const OnboardingPracticeAttempt base{"flow-1", OnboardingPracticeExercise::normal};
  EXPECT_EQ(base, (OnboardingPracticeAttempt{"flow-1", OnboardingPracticeExercise::normal}));
  // Each unequal value differs from base in a single field, so a comparison that skipped that
  // field would fail.
  EXPECT_NE(base, (OnboardingPracticeAttempt{"flow-2", OnboardingPracticeExercise::normal}));
  EXPECT_NE(base, (OnboardingPracticeAttempt{"flow-1", OnboardingPracticeExercise::whisper}));
}

}  // namespace
}  // namespace rz
