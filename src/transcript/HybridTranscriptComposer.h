#pragma once
// Word utilities shared by providers and recovery: display tokens (the text
// split at white space) and lexical words (each token reduced to its
// lower-cased letters and digits).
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
};

}  // namespace rz
