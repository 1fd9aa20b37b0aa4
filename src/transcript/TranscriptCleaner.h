#pragma once
// Removes standalone hesitation fillers (um, uh, erm, er, ah and their
// stretched forms) from a final transcript and repairs what each removal
// leaves behind: the commas around it, the spacing, an emptied pair of
// brackets, doubled em dashes and the capital of a sentence that now begins
// one word later. A filler between quotation marks or written in capitals
// stays.
//
// Two passes: the filler expression finds the fillers in the transcript as
// received and each gets a private-use marker whose kind says how its seam
// is repaired; the markers are then resolved right to left. Positions are
// UTF-16 offsets, as ICU's expressions report them. Characters U+F0000 to
// U+F0002 already in the transcript are the user's text and are never taken
// for markers.
//
// Pure function; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

struct TranscriptCleanupResult {
  std::string text;
  int64_t removedFillers = 0;
  int64_t removedScribePauseArtifacts = 0;  // always 0 here

  friend bool operator==(const TranscriptCleanupResult&, const TranscriptCleanupResult&) = default;
};

class TranscriptCleaner {
 public:
  // The filler expression, matched case-insensitively, in ICU syntax. The
  // cleaner reads it in one pass of its own (transcript/FillerScan.h),
  // which finds exactly its matches.
  static std::string_view fillerPattern();
  static std::string_view sentenceBoundaryPattern();
  static std::string_view sentenceStartTrailingPunctuationPattern();

  // Without `removeOrdinaryFillers` the transcript is only trimmed of white
  // space and line breaks.
  static TranscriptCleanupResult cleaning(std::string_view transcript, bool removeOrdinaryFillers);
};

}  // namespace rz
