#include "transcript/FillerScan.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

namespace rz::transcript_detail {

namespace {

char16_t asciiLower(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// \p{L}, \p{N} and U+0345 (the one mark whose case variant is a letter).
bool isLetterOrNumber(UChar32 scalar) {
  if (scalar < 0x80) {
    return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z') || (scalar >= '0' && scalar <= '9');
  }
  return scalar == 0x345 || (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// What may not touch a filler: letters, numbers, the characters that join
// words (_ @ / - `) and quotation marks; before it, a full stop too.
bool joinsWord(UChar32 scalar, bool fullStop) {
  switch (scalar) {
    case '_': case '@': case '/': case '\'': case '"': case '`': case '-':
    case 0x2018: case 0x2019: case 0x201C: case 0x201D:
      return true;
    case '.':
      return fullStop;
    default:
      return isLetterOrNumber(scalar);
  }
}

UChar32 scalarBefore(std::u16string_view text, std::size_t at) {
  const char16_t unit = text[at - 1];
  if (U16_IS_TRAIL(unit) && at >= 2 && U16_IS_LEAD(text[at - 2])) return U16_GET_SUPPLEMENTARY(text[at - 2], unit);
  return unit;
}

UChar32 scalarAt(std::u16string_view text, std::size_t at) {
  const char16_t unit = text[at];
  if (U16_IS_LEAD(unit) && at + 1 < text.size() && U16_IS_TRAIL(text[at + 1])) {
    return U16_GET_SUPPLEMENTARY(unit, text[at + 1]);
  }
  return unit;
}

// One past the run of `letter` (lower case, either case matched) from `at`.
std::size_t runOf(std::u16string_view text, std::size_t at, char16_t letter) {
  while (at < text.size() && asciiLower(text[at]) == letter) ++at;
  return at;
}

// Where the filler beginning at `at` ends, look-arounds included; nothing
// when none begins there.
std::optional<std::size_t> fillerEndAt(std::u16string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const char16_t first = asciiLower(text[at]);
  if (first != u'u' && first != u'e' && first != u'a') return std::nullopt;
  if (at > 0 && joinsWord(scalarBefore(text, at), true)) return std::nullopt;
  const std::size_t afterFirst = runOf(text, at, first);
  if (afterFirst == text.size()) return std::nullopt;
  const char16_t second = asciiLower(text[afterFirst]);
  std::size_t end;
  if (first == u'u' && (second == u'm' || second == u'h')) {
    end = runOf(text, afterFirst, second);
  } else if (first == u'e' && second == u'r') {
    end = runOf(text, afterFirst, u'r');
    // "er" before an m is only ever "erm": the m would touch it.
    if (end < text.size() && asciiLower(text[end]) == u'm') end = runOf(text, end, u'm');
  } else if (first == u'a' && second == u'h') {
    end = runOf(text, afterFirst, u'h');
  } else {
    return std::nullopt;
  }
  if (end < text.size()) {
    if (joinsWord(scalarAt(text, end), false)) return std::nullopt;
    // A full stop inside a word ("uh.com") joins it too.
    if (text[end] == u'.' && end + 1 < text.size() && isLetterOrNumber(scalarAt(text, end + 1))) return std::nullopt;
  }
  return end;
}

bool isSpaceOrTab(char16_t unit) { return unit == u' ' || unit == u'\t'; }

FillerMatch matchOf(std::u16string_view text, std::size_t start, std::size_t fillerStart, std::size_t fillerEnd) {
  FillerMatch match;
  match.location = static_cast<uint32_t>(start);
  match.leftLength = static_cast<uint32_t>(fillerStart - start);
  match.fillerLocation = static_cast<uint32_t>(fillerStart);
  match.fillerLength = static_cast<uint32_t>(fillerEnd - fillerStart);
  std::size_t end = fillerEnd;
  while (end < text.size() && isSpaceOrTab(text[end])) ++end;
  end = end < text.size() && text[end] == u',' ? end + 1 : fillerEnd;
  match.rightLength = static_cast<uint32_t>(end - fillerEnd);
  match.length = static_cast<uint32_t>(end - start);
  return match;
}

}  // namespace

std::optional<FillerMatch> nextFiller(std::u16string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const char16_t unit = text[at];
    if (unit == u',') {
      // The comma group takes every space and tab after the comma; giving
      // any back leaves a space where the filler would have to begin.
      std::size_t fillerStart = at + 1;
      while (fillerStart < text.size() && isSpaceOrTab(text[fillerStart])) ++fillerStart;
      if (const auto end = fillerEndAt(text, fillerStart)) return matchOf(text, at, fillerStart, *end);
    } else if (const auto end = fillerEndAt(text, at)) {
      return matchOf(text, at, at, *end);
    }
  }
  return std::nullopt;
}

}  // namespace rz::transcript_detail
