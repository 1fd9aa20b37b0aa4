#include "transcript/TranscriptCharacters.h"

#include "platform/text.h"

namespace rz::transcript_detail {

Characters::Characters(std::string_view text)
    : text_(platform::wellFormedUTF8(text)), boundaries_(platform::characterBoundaries(text_)) {}

bool isWhitespaceCharacter(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && platform::isWhiteSpace(*scalar);
}

std::vector<std::string_view> whitespaceTokens(std::string_view text) {
  return platform::whiteSpaceSeparatedPieces(text);
}

std::string_view lastCharacter(std::string_view text) {
  if (text.empty()) return text;
  // A character is rarely longer than a few dozen bytes; look at a tail
  // window first and at the whole text only when the window is one
  // character.
  for (std::size_t window = 64;; window *= 4) {
    std::size_t from = text.size() > window ? text.size() - window : 0;
    // Start the window on a scalar boundary.
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    const auto boundaries = platform::characterBoundaries(text.substr(from));
    if (boundaries.size() > 2 || from == 0) {
      const std::size_t start = boundaries[boundaries.size() - 2];
      return text.substr(from + start);
    }
  }
}

}  // namespace rz::transcript_detail
