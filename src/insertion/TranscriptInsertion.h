#pragma once
// Records of a prepared transcript paste (fields of the coordinator's
// prepared paste). Their content is filled in by insertion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "accessibility/DictationFieldIdentity.h"

namespace rz {

// Whether the transcript as a whole was a web address, rewritten as one.
enum class TranscriptURLFormattingAction { notURL, normalizedURL };

// What happened to the transcript's final punctuation.
enum class TranscriptTerminalPunctuationAction { unchanged, removedShortFullStop, removedSearchSuffix };

// What will be inserted, after spacing and capitalisation are fitted to the
// text around the insertion point, and what was done to get there. The raw
// texts of the actions are the insertion log's vocabulary.
//
// A plain value; any thread.
struct TranscriptInsertionPlan {
  enum class Action {
    unchanged,
    preservedVerbatim,
    prependedSpace,
    appendedSpace,
    surroundedWithSpaces,
    capitalized,
    prependedSpaceAndCapitalized,
    appendedSpaceAndCapitalized,
    surroundedWithSpacesAndCapitalized,
  };

  std::string text;  // pasted exactly, spaces included
  Action action = Action::unchanged;
  TranscriptInsertionBoundaryContext::Source contextSource = TranscriptInsertionBoundaryContext::Source::unavailable;
  TranscriptURLFormattingAction urlAction = TranscriptURLFormattingAction::notURL;
  TranscriptTerminalPunctuationAction terminalPunctuationAction = TranscriptTerminalPunctuationAction::unchanged;
  int wordCount = 0;

  bool operator==(const TranscriptInsertionPlan&) const = default;
};

const char* rawText(TranscriptInsertionPlan::Action action);
const char* rawText(TranscriptURLFormattingAction action);
const char* rawText(TranscriptTerminalPunctuationAction action);
// The value a raw text names; nothing for a text outside the vocabulary.
std::optional<TranscriptInsertionPlan::Action> transcriptInsertionActionNamed(std::string_view raw);
std::optional<TranscriptURLFormattingAction> transcriptURLFormattingActionNamed(std::string_view raw);
std::optional<TranscriptTerminalPunctuationAction> transcriptTerminalPunctuationActionNamed(std::string_view raw);


}  // namespace rz
