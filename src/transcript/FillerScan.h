#pragma once
// Internal to the transcript library: the filler expression
// (TranscriptCleaner::fillerPattern(), matched case-insensitively) read in
// one forward pass instead of by the backtracking engine. A transcript can
// hold a filler every three characters and the cleaner reads some sentences
// twice; the engine's attempt at every comma and filler letter, with its
// saved states and look-arounds, was most of the cost of cleaning.
//
// It finds exactly the matches the expression finds, left to right, groups
// included: a filler is a whole run of u's then m's or h's, of e's then r's
// (then m's), or of a's then h's, in either case; shortening a run never
// helps, since the letter it leaves behind fails the look-ahead. Look-behind
// and look-ahead read whole scalars, and nothing outside `text`.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rz::transcript_detail {

// One match, in UTF-16 offsets of the text searched (ICU's texts are
// shorter than 2^31 units). Kept small: a transcript can hold a filler every
// three characters.
struct FillerMatch {
  uint32_t location = 0;  // the whole match
  uint32_t length = 0;
  uint32_t fillerLocation = 0;  // group `filler`, which always takes part
  uint32_t fillerLength = 0;
  uint32_t leftLength = 0;   // group `left` (", " before), at `location`; 0 when absent
  uint32_t rightLength = 0;  // group `right` (" ," after), ending at end(); 0 when absent
  bool hasComma() const { return leftLength > 0 || rightLength > 0; }
  std::size_t end() const { return std::size_t{location} + length; }
  bool operator==(const FillerMatch&) const = default;
};

// The first match that begins at or after `from`; the text before `from`
// still counts for the look-behind, as when a search resumes after a match.
std::optional<FillerMatch> nextFiller(std::u16string_view text, std::size_t from);

// Every match, left to right; `visit` returns false to stop.
template <typename Visit>
void forEachFiller(std::u16string_view text, Visit visit) {
  for (auto match = nextFiller(text, 0); match && visit(*match); match = nextFiller(text, match->end())) {
  }
}

}  // namespace rz::transcript_detail
