#pragma once
// Internal to the transcript library: a text seen as user-perceived
// characters, and white-space splitting shared by its rules.
//
// Plain values; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rz::transcript_detail {

// A well-formed UTF-8 text and the byte offsets of its characters.
class Characters {
 public:
  explicit Characters(std::string_view text);
  std::size_t count() const { return boundaries_.size() - 1; }
  std::string_view operator[](std::size_t index) const {
    return std::string_view(text_).substr(boundaries_[index], boundaries_[index + 1] - boundaries_[index]);
  }
  const std::string& text() const { return text_; }
  // Byte offset at which character `index` begins (`count()` gives the end).
  std::size_t offset(std::size_t index) const { return boundaries_[index]; }

 private:
  std::string text_;
  std::vector<std::size_t> boundaries_;
};

// Whether a character is white space: its first scalar has the Unicode
// White_Space property.
bool isWhitespaceCharacter(std::string_view character);

// The pieces of `text` between white-space scalars, empty ones dropped.
std::vector<std::string_view> whitespaceTokens(std::string_view text);

// The last user-perceived character of `text` (empty for an empty text).
std::string_view lastCharacter(std::string_view text);

}  // namespace rz::transcript_detail
