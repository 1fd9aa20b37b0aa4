#include "transcript/TranscriptDestination.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.h"

namespace rz {

std::string transcriptDestinationName(TranscriptDestination destination) {
  switch (destination) {
    case TranscriptDestination::prose: return "prose";
    case TranscriptDestination::search: return "search";
  }
  return "prose";
}

std::string transcriptPresentation(TranscriptDestination destination, std::string_view text) {
  if (destination == TranscriptDestination::prose) return std::string(text);
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
  // Drop whole trailing characters whose base scalar is punctuation, so a
  // combining mark never survives without its base.
  const auto bounds = platform::characterBoundaries(trimmed);
  std::size_t end = bounds.size() - 1;
  while (end > 0) {
    const std::size_t start = bounds[end - 1];
    UChar32 scalar = 0;
    int32_t offset = static_cast<int32_t>(start);
    U8_NEXT(reinterpret_cast<const uint8_t*>(trimmed.data()), offset, static_cast<int32_t>(trimmed.size()), scalar);
    if (scalar < 0 || !u_ispunct(scalar)) break;
    --end;
  }
  trimmed.resize(bounds[end]);
  return trimmed;
}

}  // namespace rz
