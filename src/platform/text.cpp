#include "platform/text.h"
#include "platform/text_pieces.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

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

// ASCII text maps letter by letter under the root locale's full case
// mapping, with no special case: identifiers and keys are cased without
// ICU (whose first case mapping sets its locale data up, a share of the
// launch) and without the round trip through UTF-16. Empty when the text
// holds a byte beyond ASCII.
std::optional<std::string> asciiCased(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  return std::string(trimmedWhitespaceAndNewlines(text));
}

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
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
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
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

bool containsControlCharacter(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return true;
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

namespace {

// Text of ASCII alone is segmented without a break iterator: its characters
// are its units, but for a carriage return followed by a line feed, which
// is one (no ASCII character extends, joins or prepends to another). Making
// a thread's iterator loads ICU's rules and data, and most texts the helper
// counts (the hint, English transcripts, identifiers) are ASCII.
template <typename Char>
bool plainASCII(std::basic_string_view<Char> text) {
  for (const Char unit : text) {
    if (static_cast<std::make_unsigned_t<Char>>(unit) >= 0x80) return false;
  }
  return true;
}

// Whether ASCII `text` is cut between two characters at `offset` (0 < offset < size).
template <typename Char>
bool asciiBoundary(std::basic_string_view<Char> text, std::size_t offset) {
  return !(text[offset - 1] == Char('\r') && text[offset] == Char('\n'));
}

template <typename Char>
std::vector<std::size_t> asciiBoundaries(std::basic_string_view<Char> text, std::size_t limit) {
  std::vector<std::size_t> boundaries{0};
  for (std::size_t i = 1; i <= text.size() && boundaries.size() <= limit; ++i) {
    if (i == text.size() || asciiBoundary(text, i)) boundaries.push_back(i);
  }
  return boundaries;
}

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
  if (plainASCII(text)) return asciiBoundaries(text, std::numeric_limits<std::size_t>::max()).size() - 1;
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
  if (plainASCII(text)) return asciiBoundaries(text, limit);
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

std::string canonicallyComposed(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  std::string out;
  nfc(text).toUTF8String(out);
  return out;
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (plainASCII(text) && plainASCII(prefix)) {
    // ASCII is its own canonical composition.
    return text.starts_with(prefix) && (prefix.size() == text.size() || asciiBoundary(text, prefix.size()));
  }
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
  if (auto ascii = asciiCased(text, false)) return std::move(*ascii);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string uppercased(std::string_view text) {
  if (auto ascii = asciiCased(text, true)) return std::move(*ascii);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string wellFormedUTF8(std::string_view text) {
  const uint8_t* s = bytesOf(text);
  const int32_t length = static_cast<int32_t>(text.size());
  // Most text is well formed: copy it as it is.
  bool wellFormed = true;
  for (int32_t i = 0; i < length && wellFormed;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    wellFormed = c >= 0;
  }
  if (wellFormed) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

std::u16string utf16(std::string_view text) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::string utf8(std::u16string_view text) {
  const icu::UnicodeString unicode(false, text.data(), static_cast<int32_t>(text.size()));
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::u16string lowercased(std::u16string_view text) {
  icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
  unicode.toLower(icu::Locale::getRoot());
  return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::u16string uppercased(std::u16string_view text) {
  icu::UnicodeString unicode(text.data(), static_cast<int32_t>(text.size()));
  unicode.toUpper(icu::Locale::getRoot());
  return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

namespace {

// The thread's character iterator reading `text` in place for one call:
// handed a UnicodeString, the iterator copies the whole text, which makes a
// question about one position cost the length of the text.
class InPlaceCharacters {
 public:
  explicit InPlaceCharacters(std::u16string_view text) {
    icu::BreakIterator* iterator = threadCharacterIterator();
    if (!iterator) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    iterator->setText(utext_, status);
    if (U_SUCCESS(status)) iterator_ = iterator;
  }
  ~InPlaceCharacters() {
    // Drop the reference to this call's text.
    if (iterator_) iterator_->setText(icu::UnicodeString());
    if (utext_) utext_close(utext_);
  }
  InPlaceCharacters(const InPlaceCharacters&) = delete;
  InPlaceCharacters& operator=(const InPlaceCharacters&) = delete;
  icu::BreakIterator* iterator() const { return iterator_; }

 private:
  UText* utext_ = nullptr;
  icu::BreakIterator* iterator_ = nullptr;
};

}  // namespace

std::vector<std::size_t> characterBoundaries(std::u16string_view text, std::size_t limit) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty() || limit == 0) return boundaries;
  if (plainASCII(text)) return asciiBoundaries(text, limit);
  const icu::UnicodeString unicode(false, text.data(), static_cast<int32_t>(text.size()));
  if (const InPlaceCharacters characters(text); auto* iterator = characters.iterator()) {
    for (int32_t p = iterator->next(); p != icu::BreakIterator::DONE && boundaries.size() <= limit;
         p = iterator->next())
      boundaries.push_back(static_cast<std::size_t>(p));
    return boundaries;
  }
  for (int32_t i = 0; i < unicode.length() && boundaries.size() <= limit;) {
    i = unicode.moveIndex32(i, 1);
    boundaries.push_back(static_cast<std::size_t>(i));
  }
  return boundaries;
}

bool isCharacterBoundary(std::u16string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return true;
  // Between two ASCII units the answer is theirs alone, however far the
  // text runs on either side; elsewhere the iterator reads back only to a
  // point its rules know is safe. Neither reads the text from its start, so
  // a caller asking once per piece stays linear in the text.
  if (text[offset - 1] < 0x80 && text[offset] < 0x80) return asciiBoundary(text, offset);
  const InPlaceCharacters characters(text);
  if (!characters.iterator()) return !U16_IS_TRAIL(text[offset]) || !U16_IS_LEAD(text[offset - 1]);
  return characters.iterator()->isBoundary(static_cast<int32_t>(offset));
}

std::optional<char32_t> firstScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytesOf(text), i, static_cast<int32_t>(text.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::optional<char32_t> firstScalar(std::u16string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  UChar32 c;
  U16_NEXT(text.data(), i, text.size(), c);
  return U_IS_SURROGATE(c) ? U'\uFFFD' : static_cast<char32_t>(c);
}

void forEachWhiteSpaceSeparatedPiece(std::string_view text, const std::function<void(std::string_view)>& visit) {
  const uint8_t* bytes = bytesOf(text);
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    bool space;
    if (bytes[i] < 0x80) {
      // ASCII White_Space: tab to carriage return, and space.
      space = (bytes[i] >= 0x09 && bytes[i] <= 0x0D) || bytes[i] == 0x20;
      ++i;
    } else {
      UChar32 scalar;
      U8_NEXT(bytes, i, length, scalar);
      space = scalar >= 0 && u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
    }
    if (space) {
      if (at > start) visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = i;
    }
  }
  if (length > start) visit(text.substr(static_cast<std::size_t>(start)));
}

std::vector<std::string_view> whiteSpaceSeparatedPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  forEachWhiteSpaceSeparatedPiece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

bool isWhiteSpace(char32_t scalar) {
  return scalar <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}
bool isSpaceSeparator(char32_t scalar) {
  return scalar <= 0x10FFFF && u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}
bool isAlphabetic(char32_t scalar) {
  return scalar <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC);
}
bool isUppercase(char32_t scalar) {
  return scalar <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_UPPERCASE);
}
bool hasNumericValue(char32_t scalar) {
  return scalar <= 0x10FFFF && u_getNumericValue(static_cast<UChar32>(scalar)) != U_NO_NUMERIC_VALUE;
}
bool isLetterMarkOrNumber(char32_t scalar) {
  return scalar <= 0x10FFFF &&
         (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace rz::platform
