#pragma once
// The pure text and history rules of a server-owned draft: what the user
// sees for a checkpoint, the last-word rule of the delete action, and the
// bounds of the undo and redo histories kept beside it.
//
// Threading: any thread; nothing here keeps state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speechstream/DraftWireTypes.h"

namespace rz {

// The last-word rule of the bubble's delete action.
class DraftWordDeletion {
 public:
  // `text` without its last word (the last piece, between white space or
  // U+200B, holding a letter, number or mark) and everything after it, with
  // trailing white space and U+200B removed; "" when it has no word.
  static std::string applying(std::string_view text);
};

class DraftText {
 public:
  // The part of `text` after `prefix`; absent unless `text` begins with
  // `prefix` and the prefix ends at a word boundary of `text`.
  static std::optional<std::string> coveredTail(std::string_view text, std::string_view prefix);
  // The text shown for a checkpoint: the accepted text joined with the raw
  // tail beyond the accepted raw, the tail's sentence start capitalised for
  // display. Absent when the raw words do not extend the accepted raw.
  static std::optional<std::string> compose(const ServerDictationCheckpoint& checkpoint);
  static bool redoFits(const std::vector<DictationRedoEntry>& redo);
  static void trimRedo(std::vector<DictationRedoEntry>& redo);
  // The history entries cut from the front (oldest first) to at most 64
  // entries and 65,536 encoded bytes.
  static void trimHistoryEntries(std::vector<DictationHistoryEntry>& entries);
};

}  // namespace rz
