/*
 * Gives the insertion enums fixed log words, and reads a source back by comparing with those same
 * words, so both directions agree.
 */
#include "coordination/TranscriptInsertionVocabulary.h"

#include "insertion/TranscriptInsertionFormatter.h"

namespace rz {

const char* rawText(TranscriptInsertionSource source) {
  switch (source) {
    case TranscriptInsertionSource::liveDictation:
      return "live_dictation";
    case TranscriptInsertionSource::lastDictationRecovery:
      return "last_dictation_recovery";
    case TranscriptInsertionSource::sessionHistoryRecovery:
      return "session_history_recovery";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "live_dictation";
}

std::optional<TranscriptInsertionSource> transcriptInsertionSource(std::string_view raw) {
  // A new source must be added to this list as well, or its word would be printed but read back as
  // none. The match is exact, including case.
  for (auto source : {TranscriptInsertionSource::liveDictation, TranscriptInsertionSource::lastDictationRecovery,
                      TranscriptInsertionSource::sessionHistoryRecovery}) {
    if (raw == rawText(source)) return source;
  }
  return std::nullopt;
}

std::string transcriptRefusedRecord(const std::string& attemptID, TranscriptTextRefusal refusal) {
  // A category and words the event history holds; the refusal's own word last.
  return "[Insert] result=rejected reason=invalidInput id=" + attemptID + " refusal=" + rawText(refusal);
}

const char* caseName(PasteCompletionAction action) {
  switch (action) {
    case PasteCompletionAction::finishTick:
      return "finishTick";
    case PasteCompletionAction::submit:
      return "submit";
    case PasteCompletionAction::leaveForUser:
      return "leaveForUser";
    case PasteCompletionAction::failUnconfirmed:
      return "failUnconfirmed";
    case PasteCompletionAction::failUnsafe:
      return "failUnsafe";
  }
  // A value outside the enumerators is named as a failure, so it cannot read as a confirmed
  // insertion.
  return "failUnsafe";
}

}  // namespace rz
