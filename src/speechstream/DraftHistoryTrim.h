#pragma once
// The one limit every undo and redo list of a dictation draft keeps, on the
// service mirror and in the local review alike: at most 64 entries whose
// compact draft encoding takes at most 65,536 bytes. Lists are cut from the
// front (the oldest entries go first).
//
// Pure; any thread.

#include <cstddef>
#include <vector>

#include "speechstream/DraftWireTypes.h"

namespace rz {

inline constexpr std::size_t kMaximumDraftHistoryEntries = 64;
inline constexpr std::size_t kMaximumDraftHistoryBytes = 65'536;

// Whether the list keeps the limit; a list that cannot be encoded does not.
template <typename Entry>
bool draftHistoryFits(const std::vector<Entry>& list) {
  if (list.size() > kMaximumDraftHistoryEntries) return false;
  try {
    return encodeDraft(list).size() <= kMaximumDraftHistoryBytes;
  } catch (const DraftEncodingError&) {
    return false;
  }
}

// Drops the first entries until the list keeps the limit; an entry that
// cannot be encoded makes every list holding it unencodable. Each entry is
// encoded once: a list's encoding is its entries' encodings between
// brackets, separated by commas, and a shorter tail of a fitting list fits
// too, so the longest fitting tail is found walking from the back.
template <typename Entry>
void trimDraftHistory(std::vector<Entry>& list) {
  std::size_t start = list.size();
  std::size_t bytes = 2;  // "[]"
  while (start > 0 && list.size() - start < kMaximumDraftHistoryEntries) {
    std::size_t entryBytes = 0;
    try {
      entryBytes = encodeDraft(list[start - 1]).size();
    } catch (const DraftEncodingError&) {
      break;
    }
    const std::size_t grown = bytes + entryBytes + (start == list.size() ? 0 : 1);
    if (grown > kMaximumDraftHistoryBytes) break;
    bytes = grown;
    --start;
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(start));
  // The measure above is the list's own encoding; should the two ever part,
  // the list's own check decides.
  while (!list.empty() && !draftHistoryFits(list)) list.erase(list.begin());
}

}  // namespace rz
