#pragma once
// Unicode text operations the system's rules are written in: user-perceived
// characters (grapheme clusters), white space and newlines, case mapping.
// UTF-8 in and out. Ill-formed UTF-8 is treated as U+FFFD per bad sequence,
// so no input makes these functions fail.
//
// Pure functions; any thread.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace rz::platform {

// Whether `scalar` is white space or a newline: the Unicode space, line and
// paragraph separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// `text` without white space and newlines at either end.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// Whether any scalar of `text` is white space or a newline.
bool containsWhitespaceOrNewline(std::string_view text);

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

// Full Unicode lower-case mapping, independent of the user's locale.
std::string lowercased(std::string_view text);

}  // namespace rz::platform
