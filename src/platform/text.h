#pragma once
// Unicode text operations the system's rules are written in: user-perceived
// characters (grapheme clusters), white space and newlines, case mapping.
// UTF-8 in and out. Ill-formed UTF-8 is treated as U+FFFD per bad sequence,
// so no input makes these functions fail.
//
// Pure functions; any thread.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::platform {

// Whether `scalar` is white space or a newline: the Unicode space, line and
// paragraph separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// `text` without white space and newlines at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// The same stretch of `text`, without a copy.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

// Whether any scalar of `text` is white space or a newline.
bool containsWhitespaceOrNewline(std::string_view text);

// Whether any scalar of `text` is a control or format character (general
// categories Cc and Cf, the platform's set of control characters); an
// ill-formed sequence counts as one too.
bool containsControlCharacter(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);

// The byte offsets at which the first `limit` user-perceived characters of
// `text` begin, followed by the offset where the next one begins (the
// text's length once it is walked to its end). So entry i + 1 minus entry i
// is the byte length of character i. An ill-formed sequence of bytes counts
// as one character.
std::vector<std::size_t> characterBoundaries(std::string_view text,
                                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// Comparisons by user-perceived characters under canonical equivalence, so
// "e" followed by a combining acute equals "é", and "é" does not begin with
// "e".
bool canonicallyEquivalent(std::string_view a, std::string_view b);
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);
// `text` in Unicode canonical composition (NFC): canonically equivalent
// texts give the same bytes.
std::string canonicallyComposed(std::string_view text);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string lowercased(std::string_view text);
// Full Unicode upper-case mapping, independent of the user's locale; the
// result may be longer than the input ("ß" gives "SS").
std::string uppercased(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, as the
// other functions here read it.
std::string wellFormedUTF8(std::string_view text);

// UTF-16 forms, for rules whose positions are UTF-16 offsets. Ill-formed
// UTF-8 and lone surrogates become U+FFFD.
std::u16string utf16(std::string_view text);
std::string utf8(std::u16string_view text);
std::u16string lowercased(std::u16string_view text);
std::u16string uppercased(std::u16string_view text);
// As characterBoundaries above, in UTF-16 offsets.
std::vector<std::size_t> characterBoundaries(std::u16string_view text,
                                             std::size_t limit = std::numeric_limits<std::size_t>::max());
// Whether `offset` falls between two user-perceived characters of `text`
// (0 and the text's length always do).
bool isCharacterBoundary(std::u16string_view text, std::size_t offset);

// The first scalar of `text` (U+FFFD for an ill-formed start), or nothing
// when `text` is empty.
std::optional<char32_t> firstScalar(std::string_view text);
std::optional<char32_t> firstScalar(std::u16string_view text);

// The pieces of `text` between scalars with the White_Space property, empty
// pieces dropped; an ill-formed sequence is never white space and stays in
// its piece. The views point into `text`.
std::vector<std::string_view> whiteSpaceSeparatedPieces(std::string_view text);

// Unicode properties of one scalar.
bool isWhiteSpace(char32_t scalar);        // the White_Space property
bool isSpaceSeparator(char32_t scalar);    // general category Zs
bool isAlphabetic(char32_t scalar);        // the Alphabetic property
bool isUppercase(char32_t scalar);         // the Uppercase property
bool hasNumericValue(char32_t scalar);     // decimal digits and other numerals
bool isLetterMarkOrNumber(char32_t scalar);  // general categories L, M, N

}  // namespace rz::platform
