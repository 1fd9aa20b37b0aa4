/*
 * Decides what text to deliver when a new transcript arrives for a recording whose beginning is
 * already committed. Both texts are cut into words, each word is reduced to a comparison form, and
 * the transcript has to match the source text word by word from its start. The byte offset kept
 * with each word then tells where the transcript's new part begins, and that part goes behind the
 * committed text. The functions share no state.
 */
#include "recovery/CommittedTranscriptRecoveryPlan.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/text.h"

namespace rz {
namespace {

// A word with the UTF-8 byte offset of its first character, for cutting tails.
struct Word {
  LexicalToken token;
  std::size_t byteBegin = 0;
};

// Case- and diacritic-insensitive comparison form: decomposed, combining
// marks dropped, case-folded, recomposed and lower-cased. Locale-independent,
// as the POSIX locale is.
std::string comparisonForm(const icu::UnicodeString& word) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    std::string out;
    word.toUTF8String(out);
    return platform::lowercased(out);
  }
  // "É" decomposes to "E" and a combining accent; the loop drops the accent and folding gives "e",
  // so "École" and "ecole" compare equal.
  icu::UnicodeString decomposed = nfd->normalize(word, status);
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    i += U16_LENGTH(c);
  }
  stripped.foldCase();
  icu::UnicodeString composed = nfc->normalize(stripped, status);
  if (U_FAILURE(status)) composed = stripped;
  composed.toLower(icu::Locale::getRoot());
  std::string out;
  composed.toUTF8String(out);
  return out;
}

// Counts characters for the token range and UTF-8 bytes for cutting. In "Hé, yo" the second word
// has the range 4 to 6 but starts at byte 5, because "é" takes two bytes.
std::vector<Word> words(std::string_view text) {
  std::vector<Word> found;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return found;
  characters->setText(unicode);

  std::optional<Word> current;
  icu::UnicodeString currentText;
  std::size_t position = 0;
  std::size_t byteOffset = 0;
  auto close = [&] {
    if (!current) return;
    current->token.normalized = comparisonForm(currentText);
    // `position` is already at the character after the word, or at the character count when the
    // text ends, so the range excludes it.
    current->token.end = position;
    found.push_back(std::move(*current));
    current.reset();
    currentText.remove();
  };
  for (int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
       start = end, end = characters->next(), ++position) {
    const icu::UnicodeString character = unicode.tempSubStringBetween(start, end);
    std::string utf8;
    character.toUTF8String(utf8);
    const auto mask = U_GET_GC_MASK(character.char32At(0));
    // Anything but a letter or number ends a word: "don't" gives "don" and "t".
    if (mask & (U_GC_L_MASK | U_GC_N_MASK)) {
      if (!current) {
        current = Word{};
        current->token.begin = position;
        current->byteBegin = byteOffset;
      }
      currentText.append(character);
    } else {
      close();
    }
    byteOffset += utf8.size();
  }
  close();
  return found;
}

}  // namespace

std::vector<LexicalToken> CommittedTranscriptRecoveryPlan::lexicalTokens(std::string_view text) {
  std::vector<LexicalToken> tokens;
  for (auto& word : words(text)) tokens.push_back(std::move(word.token));
  return tokens;
}

std::optional<std::string> CommittedTranscriptRecoveryPlan::appendingRecoveredTail(std::string_view tail) const {
  const std::string committed = platform::trimmingWhitespaceAndNewlines(committedPrefix);
  const std::string trimmedTail = platform::trimmingWhitespaceAndNewlines(tail);
  if (trimmedTail.empty()) return std::nullopt;
  if (committed.empty()) return trimmedTail;
  return committed + " " + trimmedTail;
}

std::optional<std::string> CommittedTranscriptRecoveryPlan::mergingWholeRecordingBatch(
    std::string_view transcript) const {
  const std::string committed = platform::trimmingWhitespaceAndNewlines(committedPrefix);
  const std::string trimmed = platform::trimmingWhitespaceAndNewlines(transcript);
  if (trimmed.empty()) return std::nullopt;
  const std::string source = platform::trimmingWhitespaceAndNewlines(sourcePrefix.value_or(committed));
  // A blank source leaves nothing to verify, so the whole transcript is delivered, behind the
  // committed text if there is any.
  if (source.empty()) return committed.empty() ? std::optional<std::string>(trimmed) : appendingRecoveredTail(trimmed);

  const auto sourceWords = words(source);
  const auto transcriptWords = words(trimmed);
  // A source of punctuation alone has no words to match and is refused, as is a transcript shorter
  // than the source.
  if (sourceWords.empty() || transcriptWords.size() < sourceWords.size()) return std::nullopt;
  for (std::size_t i = 0; i < sourceWords.size(); ++i) {
    if (sourceWords[i].token.normalized != transcriptWords[i].token.normalized) return std::nullopt;
  }
  if (transcriptWords.size() == sourceWords.size()) return committed;
  // With source "Hello world" and transcript "hello, world again", the third word starts at byte
  // 13 and "again" is appended. Punctuation between the last matched word and the next one is
  // dropped.
  return appendingRecoveredTail(std::string_view(trimmed).substr(transcriptWords[sourceWords.size()].byteBegin));
}

}  // namespace rz
