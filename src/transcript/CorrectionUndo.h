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
// Plain values and pure functions; any thread. The bubble button that draws
// the undo symbol is CorrectionUndoButton (ui/controls); its drawing is
// planned here, as a pure function.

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

// The classification of an accepted rewrite: its id, its kind of change and
// the display tokens before and after it.
struct CorrectionUndoDecision {
  uint64_t id = 0;
  CorrectionUndo::ChangeKind kind = CorrectionUndo::ChangeKind::unchanged;
  int64_t beforeWords = 0;
  int64_t afterWords = 0;

  friend bool operator==(const CorrectionUndoDecision&, const CorrectionUndoDecision&) = default;
};

// An undo the bubble may show; valid only for its dictation session.
struct CorrectionUndoOffer {
  CorrectionUndo correction;
  uint64_t sessionID = 0;
  double presentedAt = 0;  // system uptime in seconds when offered

  friend bool operator==(const CorrectionUndoOffer&, const CorrectionUndoOffer&) = default;
};

// How the undo (or redo) button draws its symbol: the named system symbol at
// a point size of 18 per 44 points of button height, medium weight, a
// palette of the one tint colour, in the centred square of that side.
struct CorrectionUndoSymbolDrawing {
  std::string symbolName;
  double pointSize = 0;
  std::string weight;        // "medium"
  std::string paletteColor;  // the tint
  double x = 0, y = 0, side = 0;  // the square, in the button's bounds

  friend bool operator==(const CorrectionUndoSymbolDrawing&, const CorrectionUndoSymbolDrawing&) = default;
};

// The label colour's name, the tint of a button without one of its own.
inline constexpr const char* kLabelColorName = "labelColor";

// Nothing when the symbol does not exist or no configured image can be made
// (a point size that is not a positive finite number).
std::optional<CorrectionUndoSymbolDrawing> correctionUndoSymbolDrawing(
    double boundsWidth, double boundsHeight, const std::optional<std::string>& contentTintColor,
    const std::string& symbolName, bool symbolExists);

}  // namespace rz
