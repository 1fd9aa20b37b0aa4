#include "transcript/TranscriptDestination.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text.h"
#include "transcript/TranscriptCharacters.h"

namespace rz {

std::string transcriptDestinationName(TranscriptDestination destination) {
  switch (destination) {
    case TranscriptDestination::prose: return "prose";
    case TranscriptDestination::search: return "search";
  }
  return "prose";
}

std::optional<TranscriptDestination> transcriptDestinationNamed(std::string_view name) {
  if (name == "prose") return TranscriptDestination::prose;
  if (name == "search") return TranscriptDestination::search;
  return std::nullopt;
}

namespace {

bool isQuerySuffixPunctuation(std::string_view character) {
  return character == "." || character == "," || character == "!" || character == "?" || character == ";" ||
         character == ":" || character == "\u2026";
}

// Any scalar of general category L or N; an ill-formed sequence is neither.
bool hasLetterOrNumber(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar >= 0 && (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) return true;
  }
  return false;
}

}  // namespace

std::string transcriptPresentation(TranscriptDestination destination, std::string_view text) {
  if (destination == TranscriptDestination::prose) return std::string(text);
  const std::string_view original = platform::trimmedWhitespaceAndNewlines(text);
  // The query only ever shrinks from its end, so it stays a view of the
  // text: a long run of punctuation is read once, not copied once per
  // character removed.
  std::string_view query = original;
  // Whole characters are compared, so a full stop carrying a combining mark
  // is not a full stop and stays.
  while (!query.empty()) {
    const std::string_view last = transcript_detail::lastCharacter(query);
    if (!isQuerySuffixPunctuation(last)) break;
    // The query begins with what the trimmed text begins with, so only its
    // end is trimmed here.
    query = platform::trimmedWhitespaceAndNewlines(query.substr(0, query.size() - last.size()));
  }
  if (query.size() == original.size() || !hasLetterOrNumber(query)) return std::string(text);
  return std::string(query);
}

}  // namespace rz
