#pragma once
// Word utilities shared by providers, recovery and the draft mirror: display
// tokens (the text split at white space), lexical words (each token reduced
// to its lower-cased letters and digits) and the joining of two pieces; and
// the composition of a slow scribe transcript's visible words with the fast
// provider's unmatched tail.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// What `HybridTranscriptComposer::compose` made of two transcripts.
struct HybridTranscriptSnapshot {
  std::string scribeTranscript;              // the whole cleaned scribe text
  std::string alternateSpeechUnmatchedTail;  // fast tokens after the matched ones
  std::string combinedTranscript;            // visible scribe tokens, then the tail
  int64_t matchedScribeWords = 0;
  int64_t scribeWordCount = 0;
  int64_t alternateSpeechWordCount = 0;
  bool alignmentIsReliable = false;  // the fast text has at least the visible words

  friend bool operator==(const HybridTranscriptSnapshot&, const HybridTranscriptSnapshot&) = default;
};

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
  // Both texts cleaned as provider text; the first `visibleScribeWords`
  // scribe tokens (all when absent, clamped to 0...count) stand in for as
  // many fast tokens, by position alone, and the fast tokens after those
  // follow them.
  static HybridTranscriptSnapshot compose(std::string_view scribe, std::string_view alternateSpeech,
                                          std::optional<int64_t> visibleScribeWords);
};

}  // namespace rz
