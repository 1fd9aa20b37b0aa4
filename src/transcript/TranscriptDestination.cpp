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

// The text up to its last scalar that is not white space or a newline.
// Ill-formed bytes are not white space.
std::string_view withoutTrailingWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t previous = end;
    UChar32 scalar;
    U8_PREV(bytes, 0, previous, scalar);
    if (scalar < 0 || !platform::isWhitespaceOrNewline(static_cast<char32_t>(scalar))) break;
    end = previous;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace

std::string transcriptPresentation(TranscriptDestination destination, std::string_view text) {
  if (destination == TranscriptDestination::prose) return std::string(text);
  const std::string original = platform::trimmingWhitespaceAndNewlines(text);
  // The query only ever shrinks from its end, so it stays a view of the
  // trimmed text: a long run of punctuation is read once, not copied once
  // per character removed.
  std::string_view query = original;
  // Whole characters are compared, so a full stop carrying a combining mark
  // is not a full stop and stays.
  while (!query.empty()) {
    const std::string_view last = transcript_detail::lastCharacter(query);
    if (!isQuerySuffixPunctuation(last)) break;
    query = withoutTrailingWhitespace(query.substr(0, query.size() - last.size()));
  }
  if (query.size() == original.size() || !hasLetterOrNumber(query)) return std::string(text);
  return std::string(query);
}

}  // namespace rz
