#pragma once
// One undoable change of a draft, how a change is classified, and the undo
// affordance handed to the bubble.
//
// Both algorithms compare texts by their content signature: the content
// characters (grapheme clusters that are neither white space nor made only
// of punctuation), optionally case-folded, plus where white space and
// punctuation fall between them. Two texts match when their content is equal
// and their spacing differs only at the ends or next to punctuation.
//
// Plain values and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rz {

struct CorrectionUndo {
  enum class ChangeKind {
    unchanged,
    punctuationOnly,
    capitalizationOnly,
    punctuationAndCapitalization,
    content,
  };
  static std::string rawValue(ChangeKind kind);
  // Absent for any other text than the five raw values.
  static std::optional<ChangeKind> changeKindNamed(std::string_view rawValue);

  uint64_t id = 0;
  std::string before;  // the draft before the change
  std::string corrected;  // the draft right after it

  // What kind of change turns `before` into `after`.
  static ChangeKind changeKind(std::string_view before, std::string_view after);

  // `text` with its prefix that matches `corrected` (case-folded, punctuation
  // and spacing aside), the spaces after it and the closing punctuation that
  // ends it replaced by `before`; absent when `text` no longer begins with
  // the correction or the match would end inside a word.
  std::optional<std::string> restoringPrefix(std::string_view text) const;

  friend bool operator==(const CorrectionUndo&, const CorrectionUndo&) = default;
};

// An undo the bubble may show; valid only for its dictation session.
struct CorrectionUndoOffer {
  CorrectionUndo correction;
  uint64_t sessionID = 0;
  double presentedAt = 0;  // system uptime in seconds when offered

  friend bool operator==(const CorrectionUndoOffer&, const CorrectionUndoOffer&) = default;
};

}  // namespace rz
