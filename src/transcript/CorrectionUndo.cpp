#include "transcript/CorrectionUndo.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz {

namespace {

// Draft texts are far below ICU's 32-bit offsets.
int32_t lengthOf(std::string_view text) { return static_cast<int32_t>(text.size()); }
const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Ill-formed UTF-8 decodes as a negative scalar and is read as U+FFFD: a
// content character.
UChar32 scalarOrReplacement(UChar32 c) { return c < 0 ? 0xFFFD : c; }

// Punctuation by general category P*, except the percent and per-mille
// signs: Unicode files them as punctuation, yet "5" and "5%" say different
// things, so they count as content like the other symbols.
bool isPunctuation(UChar32 c) {
  switch (c) {
    case 0x0025: case 0x066A: case 0x2030: case 0x2031: case 0xFE6A: case 0xFF05:
      return false;
    default:
      return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
  }
}
bool isAlphanumeric(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }
bool isOpenPunctuation(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION;
}

std::vector<UChar32> scalarsOf(std::string_view text) {
  std::vector<UChar32> scalars;
  const uint8_t* s = bytesOf(text);
  const int32_t length = lengthOf(text);
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    scalars.push_back(scalarOrReplacement(c));
  }
  return scalars;
}

icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), lengthOf(text)));
}

// Canonically equivalent characters compare equal.
icu::UnicodeString normalized(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !nfc) return text;
  icu::UnicodeString out = nfc->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

icu::UnicodeString folded(std::string_view text) {
  icu::UnicodeString unicode = unicodeOf(text);
  unicode.foldCase(U_FOLD_CASE_DEFAULT);
  return normalized(unicode);
}

// The characters of a folded character: folding may turn one into several
// ("ß" into "ss").
std::vector<icu::UnicodeString> charactersOf(const icu::UnicodeString& text) {
  std::string utf8;
  text.toUTF8String(utf8);
  const auto boundaries = platform::characterBoundaries(utf8);
  std::vector<icu::UnicodeString> characters;
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    characters.push_back(unicodeOf(std::string_view(utf8).substr(boundaries[i], boundaries[i + 1] - boundaries[i])));
  }
  return characters;
}

enum class CharacterKind { whitespace, punctuation, content };

CharacterKind kindOf(const std::vector<UChar32>& scalars) {
  if (scalars.empty()) return CharacterKind::content;
  if (platform::isWhitespaceOrNewline(static_cast<char32_t>(scalars.front()))) return CharacterKind::whitespace;
  if (std::all_of(scalars.begin(), scalars.end(), isPunctuation)) return CharacterKind::punctuation;
  return CharacterKind::content;
}

// The comparison key of a text: its content characters and where white
// space and punctuation fall between them. A position p lies between content
// characters p - 1 and p.
struct ContentSignature {
  std::vector<icu::UnicodeString> contentCharacters;
  std::set<std::size_t> whitespaceBoundaries;
  std::set<std::size_t> punctuationBoundaries;
  // For each content character, the byte offset just after the source
  // character it came from.
  std::vector<std::size_t> contentEndIndices;

  // Same content, and spacing that differs only at the ends or next to
  // punctuation.
  bool matches(const ContentSignature& other) const {
    if (contentCharacters != other.contentCharacters) return false;
    const std::size_t n = contentCharacters.size();
    std::vector<std::size_t> differing;
    std::set_symmetric_difference(whitespaceBoundaries.begin(), whitespaceBoundaries.end(),
                                  other.whitespaceBoundaries.begin(), other.whitespaceBoundaries.end(),
                                  std::back_inserter(differing));
    return std::all_of(differing.begin(), differing.end(), [&](std::size_t p) {
      return p == 0 || p >= n || punctuationBoundaries.count(p) != 0 || other.punctuationBoundaries.count(p) != 0;
    });
  }
};

ContentSignature signature(std::string_view text, bool foldCase) {
  ContentSignature result;
  const auto boundaries = platform::characterBoundaries(text);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::string_view character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    const std::size_t n = result.contentCharacters.size();
    switch (kindOf(scalarsOf(character))) {
      case CharacterKind::whitespace:
        result.whitespaceBoundaries.insert(n);
        break;
      case CharacterKind::punctuation:
        result.punctuationBoundaries.insert(n);
        break;
      case CharacterKind::content: {
        if (!foldCase) {
          result.contentCharacters.push_back(normalized(unicodeOf(character)));
          result.contentEndIndices.push_back(boundaries[i + 1]);
          break;
        }
        for (auto& piece : charactersOf(folded(character))) {
          result.contentCharacters.push_back(normalized(piece));
          result.contentEndIndices.push_back(boundaries[i + 1]);
        }
        break;
      }
    }
  }
  return result;
}

// How many times the straight quote `quote` occurs in `text` before byte
// `end`. An apostrophe between two letters or digits belongs to a word
// ("don't") and is not counted.
std::size_t quotesBefore(std::string_view text, std::size_t end, UChar32 quote) {
  const auto scalars = scalarsOf(text.substr(0, end));
  // One scalar past `end`, for an apostrophe right before it.
  std::optional<UChar32> after;
  if (end < text.size()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(bytesOf(text.substr(end)), i, lengthOf(text.substr(end)), c);
    after = scalarOrReplacement(c);
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    if (scalars[i] != quote) continue;
    if (quote == 0x0027 && i > 0) {
      const std::optional<UChar32> next = i + 1 < scalars.size() ? std::optional(scalars[i + 1]) : after;
      if (isAlphanumeric(scalars[i - 1]) && next && isAlphanumeric(*next)) continue;
    }
    ++count;
  }
  return count;
}

// Whether the character (all punctuation) may be taken along as part of the
// end of the corrected prefix: not when it opens something.
bool closesPrefix(std::string_view text, std::size_t characterStart, const std::vector<UChar32>& scalars) {
  for (const UChar32 c : scalars) {
    if (isOpenPunctuation(c)) return false;
    if ((c == 0x0027 || c == 0x0022) && quotesBefore(text, characterStart, c) % 2 == 0) return false;
  }
  return true;
}

}  // namespace

std::string CorrectionUndo::rawValue(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::unchanged:
      return "unchanged";
    case ChangeKind::punctuationOnly:
      return "punctuation_only";
    case ChangeKind::capitalizationOnly:
      return "capitalization_only";
    case ChangeKind::punctuationAndCapitalization:
      return "punctuation_and_capitalization";
    case ChangeKind::content:
      return "content";
  }
  return "content";
}

std::optional<CorrectionUndo::ChangeKind> CorrectionUndo::changeKindNamed(std::string_view rawValue) {
  for (const auto kind : {ChangeKind::unchanged, ChangeKind::punctuationOnly, ChangeKind::capitalizationOnly,
                          ChangeKind::punctuationAndCapitalization, ChangeKind::content}) {
    if (CorrectionUndo::rawValue(kind) == rawValue) return kind;
  }
  return std::nullopt;
}

CorrectionUndo::ChangeKind CorrectionUndo::changeKind(std::string_view before, std::string_view after) {
  if (platform::canonicallyEquivalent(before, after)) return ChangeKind::unchanged;
  if (signature(before, false).matches(signature(after, false))) return ChangeKind::punctuationOnly;
  if (!signature(before, true).matches(signature(after, true))) return ChangeKind::content;
  if (folded(before) == folded(after)) return ChangeKind::capitalizationOnly;
  return ChangeKind::punctuationAndCapitalization;
}

std::optional<std::string> CorrectionUndo::restoringPrefix(std::string_view text) const {
  const ContentSignature correctedSignature = signature(corrected, true);
  const ContentSignature draft = signature(text, true);
  const std::size_t c = correctedSignature.contentCharacters.size();
  const std::size_t t = draft.contentCharacters.size();
  if (c == 0 || t < c) return std::nullopt;
  // The corrected text would end inside a word of the draft.
  if (t > c && draft.whitespaceBoundaries.count(c) == 0 && draft.punctuationBoundaries.count(c) == 0) {
    return std::nullopt;
  }
  const std::size_t e = draft.contentEndIndices[c - 1];
  if (!correctedSignature.matches(signature(text.substr(0, e), true))) return std::nullopt;

  // Take along the spaces after the prefix and the punctuation that closes
  // it, up to the first word or opening mark.
  const auto boundaries = platform::characterBoundaries(text);
  auto at = std::lower_bound(boundaries.begin(), boundaries.end(), e);
  std::size_t k = e;
  for (; at != boundaries.end() && std::next(at) != boundaries.end(); ++at) {
    const std::size_t start = *at;
    const std::size_t end = *std::next(at);
    const auto scalars = scalarsOf(text.substr(start, end - start));
    const CharacterKind kind = kindOf(scalars);
    if (kind == CharacterKind::content) break;
    if (kind == CharacterKind::punctuation && !closesPrefix(text, start, scalars)) break;
    k = end;
  }
  return HybridTranscriptComposer::joined(before, text.substr(k));
}

std::optional<CorrectionUndoSymbolDrawing> correctionUndoSymbolDrawing(
    double boundsWidth, double boundsHeight, const std::optional<std::string>& contentTintColor,
    const std::string& symbolName, bool symbolExists) {
  if (!symbolExists) return std::nullopt;
  const double size = boundsHeight * 18.0 / 44.0;
  if (!std::isfinite(size) || size <= 0 || !std::isfinite(boundsWidth)) return std::nullopt;
  CorrectionUndoSymbolDrawing drawing;
  drawing.symbolName = symbolName;
  drawing.pointSize = size;
  drawing.weight = "medium";
  drawing.paletteColor = contentTintColor.value_or(kLabelColorName);
  drawing.x = (boundsWidth - size) / 2;
  drawing.y = (boundsHeight - size) / 2;
  drawing.side = size;
  return drawing;
}

}  // namespace rz
