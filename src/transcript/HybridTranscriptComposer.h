#pragma once
// Word utilities shared by providers, recovery and the draft mirror: display
// tokens (the text split at white space), lexical words (each token reduced
// to its lower-cased letters and digits) and the joining of two pieces.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

class HybridTranscriptComposer {
 public:
  // The pieces between white space, empty ones dropped; the text is not
  // cleaned first.
  static std::vector<std::string> displayTokens(std::string_view text);
  // The scalars of `token` that are letters, marks or digits (categories L,
  // M, N), lower-cased without regard to the user's locale; none when nothing
  // is left.
  static std::optional<std::string> normalizedLexicalWord(std::string_view token);
  // The display tokens, each normalised, those giving nothing left out.
  static std::vector<std::string> lexicalWords(std::string_view text);
  // Both texts trimmed of white space and line breaks, joined by one space
  // when both are non-empty, otherwise whichever is non-empty.
  static std::string joined(std::string_view first, std::string_view second);
};

}  // namespace rz
