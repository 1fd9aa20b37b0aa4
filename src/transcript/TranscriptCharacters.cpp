#include "transcript/TranscriptCharacters.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "platform/text.h"

namespace rz::transcript_detail {

Characters::Characters(std::string_view text)
    : text_(platform::wellFormedUTF8(text)), boundaries_(platform::characterBoundaries(text_)) {}

bool isWhitespaceCharacter(std::string_view character) {
  const auto scalar = platform::firstScalar(character);
  return scalar && platform::isWhiteSpace(*scalar);
}

std::vector<std::string_view> whitespaceTokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    // An ill-formed sequence is never white space and stays in its token.
    if (scalar >= 0 && platform::isWhiteSpace(static_cast<char32_t>(scalar))) {
      if (at > start) tokens.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  if (length > start) tokens.push_back(text.substr(static_cast<std::size_t>(start)));
  return tokens;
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
