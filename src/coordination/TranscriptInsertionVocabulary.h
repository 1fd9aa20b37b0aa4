#pragma once
// The words every insertion attempt is described with: where its transcript
// came from, which onboarding practice it belongs to, and how its paste was
// settled. The transaction, the paste completion, the submission and the
// last-dictation recovery all speak them, so they live here once.
//
// Threads: values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "coordination/OnboardingPracticeAttempt.h"

namespace rz {

enum class TranscriptInsertionSource { liveDictation, lastDictationRecovery, sessionHistoryRecovery };

// The word logs print for a source.
const char* rawText(TranscriptInsertionSource source);
// The source a log word names; none for a word no source uses.
std::optional<TranscriptInsertionSource> transcriptInsertionSource(std::string_view raw);

enum class TranscriptTextRefusal;

// The record both roads log when the formatter refuses a transcript: the
// route it took instead of a paste and the reason, so a silent beep is
// never all the log shows.
std::string transcriptRefusedRecord(const std::string& attemptID, TranscriptTextRefusal refusal);

// How a paste was settled. The order is meaningful: the first two are the
// confirmed insertions.
enum class PasteCompletionAction { finishTick, submit, leaveForUser, failUnconfirmed, failUnsafe };

// The case name the onboarding log prints.
const char* caseName(PasteCompletionAction action);
// Only a confirmed paste may be forgotten as delivered or followed by a send.
constexpr bool isConfirmedInsertion(PasteCompletionAction action) {
  return action == PasteCompletionAction::finishTick || action == PasteCompletionAction::submit;
}

}  // namespace rz
