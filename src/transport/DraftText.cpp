#include "transport/DraftText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "speechstream/DraftHistoryTrim.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz {

namespace {

constexpr char32_t kZeroWidthSpace = 0x200B;

// Draft texts come from frames of at most a megabyte, well inside ICU's
// 32-bit offsets.
int32_t lengthOf(std::string_view text) { return static_cast<int32_t>(text.size()); }
const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Ill-formed UTF-8 decodes as a negative scalar, which is neither white space
// nor a letter.
bool isSpace(UChar32 c) { return c >= 0 && platform::isWhitespaceOrNewline(static_cast<char32_t>(c)); }

bool isWordBreak(UChar32 c) { return isSpace(c) || c == static_cast<UChar32>(kZeroWidthSpace); }

bool isLetterNumberOrMark(UChar32 c) {
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) != 0;
}

bool isSentenceEnd(UChar32 c) { return c == '.' || c == '?' || c == '!'; }

// Closing quotes and brackets that may stand after a sentence's final mark.
bool isClosing(UChar32 c) {
  switch (c) {
    case 0x0022: case 0x0027: case 0x201D: case 0x2019: case 0x0029: case 0x005D: case 0x007D:
      return true;
    default:
      return false;
  }
}

// Opening quotes, brackets and inverted marks that may stand before a
// sentence's first letter.
bool isOpening(UChar32 c) {
  switch (c) {
    case 0x0022: case 0x0027: case 0x201C: case 0x2018: case 0x0028: case 0x005B: case 0x007B:
    case 0x00BF: case 0x00A1:
      return true;
    default:
      return false;
  }
}

// Whether the accepted text, closing quotes and brackets and white space
// aside, ends a sentence.
bool endsSentence(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  int32_t end = lengthOf(text);
  while (end > 0) {
    UChar32 c;
    U8_PREV(s, 0, end, c);
    if (isSpace(c) || isClosing(c)) continue;
    return isSentenceEnd(c);
  }
  return false;
}

// The character's full upper-case form when it is lower case, that is, when
// upper-casing changes it and lower-casing does not; absent otherwise.
std::optional<std::string> upperCaseOfLowerCase(std::string_view character) {
  const icu::UnicodeString original =
      icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), lengthOf(character)));
  icu::UnicodeString lower = original;
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString upper = original;
  upper.toUpper(icu::Locale::getRoot());
  if (lower != original || upper == original) return std::nullopt;
  std::string out;
  upper.toUTF8String(out);
  return out;
}

// `tail` with its sentence-start letter in upper case, or absent when it
// has none in lower case.
std::optional<std::string> capitalizedSentenceStart(const std::string& tail) {
  const uint8_t* s = bytesOf(tail);
  const int32_t length = lengthOf(tail);
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isSpace(c) && !isOpening(c)) break;
    start = next;
  }
  if (start >= length) return std::nullopt;
  const std::string_view rest = std::string_view(tail).substr(static_cast<std::size_t>(start));
  const std::size_t characterLength = platform::characterBoundaries(rest, 1).back();
  const auto upper = upperCaseOfLowerCase(rest.substr(0, characterLength));
  if (!upper) return std::nullopt;
  return tail.substr(0, static_cast<std::size_t>(start)) + *upper + std::string(rest.substr(characterLength));
}

}  // namespace

std::string DraftWordDeletion::applying(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  const int32_t length = lengthOf(text);
  // The start of the last piece holding a letter, number or mark.
  std::optional<int32_t> lastWordStart;
  int32_t pieceStart = 0;
  bool pieceHasWord = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (isWordBreak(c)) {
      pieceStart = i;
      pieceHasWord = false;
      continue;
    }
    if (!pieceHasWord && isLetterNumberOrMark(c)) {
      pieceHasWord = true;
      lastWordStart = pieceStart;
    }
  }
  if (!lastWordStart) return "";
  int32_t end = *lastWordStart;
  while (end > 0) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (!isWordBreak(c)) break;
    end = previous;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(end)));
}

std::optional<std::string> DraftText::coveredTail(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view tail = text.substr(prefix.size());
  if (prefix.empty() || tail.empty()) return std::string(tail);
  int32_t i = 0;
  UChar32 first;
  U8_NEXT(bytesOf(tail), i, lengthOf(tail), first);
  if (!isSpace(first)) return std::nullopt;  // the prefix ends inside a word
  return std::string(tail);
}

std::optional<std::string> DraftText::compose(const ServerDictationCheckpoint& checkpoint) {
  auto tail = coveredTail(checkpoint.visible_raw, checkpoint.accepted.raw);
  if (!tail) return std::nullopt;
  if (endsSentence(checkpoint.accepted.text)) {
    if (auto capitalized = capitalizedSentenceStart(*tail)) {
      *tail = std::move(*capitalized);
      Diagnostics::shared().recordWithRemoteReceipt(
          "[ServerDictation] phase=sentence_tail_capitalized displayOnly=true acceptedTextChanged=false");
    }
  }
  return HybridTranscriptComposer::joined(checkpoint.accepted.text, *tail);
}

bool DraftText::redoFits(const std::vector<DictationRedoEntry>& redo) { return draftHistoryFits(redo); }

void DraftText::trimRedo(std::vector<DictationRedoEntry>& redo) {
  trimDraftHistory(redo);
}

void DraftText::trimHistoryEntries(std::vector<DictationHistoryEntry>& entries) {
  trimDraftHistory(entries);
}

}  // namespace rz
