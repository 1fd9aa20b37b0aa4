#include "platform/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace rz::platform {

bool isWhitespaceOrNewline(char32_t scalar) {
  if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
  if (scalar > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

namespace {

const uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// A scalar decoded by U8_NEXT / U8_PREV is negative for an ill-formed
// sequence, which is never white space.
bool isSpace(UChar32 c) { return c >= 0 && isWhitespaceOrNewline(static_cast<char32_t>(c)); }

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (!isSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool containsWhitespaceOrNewline(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (isSpace(c)) return true;
  }
  return false;
}

namespace {

// Making a break iterator loads rules; one per thread is reused. Null when
// ICU could not make one.
icu::BreakIterator* threadCharacterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

}  // namespace

std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  icu::BreakIterator* iterator = threadCharacterIterator();
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (!iterator) return static_cast<std::size_t>(unicode.countChar32());
  iterator->setText(unicode);
  std::size_t count = 0;
  for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE; p = iterator->next()) ++count;
  // Drop the reference to this call's text.
  iterator->setText(icu::UnicodeString());
  return count;
}

std::vector<std::size_t> characterBoundaries(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty() || limit == 0) return boundaries;
  // Over UTF-8 directly, so the offsets are byte offsets of `text`.
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  icu::BreakIterator* iterator = threadCharacterIterator();
  bool segmented = false;
  if (iterator && U_SUCCESS(status)) {
    iterator->setText(utext, status);
    if (U_SUCCESS(status)) {
      segmented = true;
      for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE && boundaries.size() <= limit;
           p = iterator->next()) {
        const auto at = static_cast<std::size_t>(p);
        if (at <= boundaries.back() || at > text.size()) {
          segmented = false;
          break;
        }
        boundaries.push_back(at);
      }
      // Drop the reference to this call's text.
      iterator->setText(icu::UnicodeString());
    }
  }
  utext_close(utext);
  if (segmented && (boundaries.size() > limit || boundaries.back() == text.size())) return boundaries;
  // Without segmentation every scalar (or bad sequence) stands alone.
  boundaries.assign(1, 0);
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length && boundaries.size() <= limit;) {
    UChar32 c;
    U8_NEXT(bytesOf(text), i, length, c);
    boundaries.push_back(static_cast<std::size_t>(i));
  }
  return boundaries;
}

namespace {

icu::UnicodeString nfc(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !normalizer) return unicode;
  icu::UnicodeString normalized = normalizer->normalize(unicode, status);
  return U_FAILURE(status) ? unicode : normalized;
}

}  // namespace

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  const icu::UnicodeString whole = nfc(text);
  const icu::UnicodeString head = nfc(prefix);
  if (!whole.startsWith(head)) return false;
  if (whole.length() == head.length()) return true;
  // The prefix must end between two characters of the text, not inside one
  // (a base letter is no prefix of the same letter with an accent).
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !iterator) return true;
  iterator->setText(whole);
  return iterator->isBoundary(head.length());
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace rz::platform
