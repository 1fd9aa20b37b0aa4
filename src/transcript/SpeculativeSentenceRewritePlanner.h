#pragma once
// Cuts a transcript into sentences (boundaries that ignore decimal points
// and common abbreviations), counts the finished ones, and builds the window
// of sentences offered for a reviewed rewrite with its context and evidence.
//
// Positions are user-perceived character positions. Pure functions over an
// immutable table; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

// What a rewrite request offers the reviewer.
struct SpeculativeSentenceRewriteWindow {
  std::string readOnlyContextTranscript;   // earlier sentences, context only
  std::string authenticScribeText;         // the sentences offered for rewrite
  std::vector<std::string> scribePartialHistory;  // oldest first
  std::string sourceScribeTranscript;      // the cleaned text the window was planned from
  int64_t sourceScribeWordCount = 0;       // its display tokens
  std::string supportingAppleTranscript;   // cleaned on-device text, or empty
  std::string previouslyAcceptedTranscript;
  bool suppressHistoricalEvidence = false;

  friend bool operator==(const SpeculativeSentenceRewriteWindow&, const SpeculativeSentenceRewriteWindow&) = default;
};

// The evidence behind a rewrite request.
enum class SpeculativeTranscriptEvidenceSource { thoughtfulScribe, alternateSpeech, primarySpeech };
std::string rawValue(SpeculativeTranscriptEvidenceSource source);
// Nothing for any other text than the three raw values.
std::optional<SpeculativeTranscriptEvidenceSource> evidenceSourceNamed(std::string_view rawValue);
bool isSingleFastProvider(SpeculativeTranscriptEvidenceSource source);

class SpeculativeSentenceRewritePlanner {
 public:
  // "dr", "e.g", "i.e", "jr", "mr", "mrs", "ms", "prof", "sr", "st", "vs".
  static const std::vector<std::string>& nonTerminalAbbreviations();

  // Whether the full stop at character `position` ends one of the
  // abbreviations.
  static bool isNonTerminalAbbreviation(std::size_t position, std::string_view text);
  // Whether the character at `position` ends a sentence: not a decimal point
  // or an abbreviation's stop, and followed by the end, an upper-case
  // character, a number, U+0022, U+201C or "(".
  static bool isSentenceBoundary(std::size_t position, std::string_view text);
  // The text with white space runs made single spaces, cut after each
  // boundary; a trailing fragment is a sentence too.
  static std::vector<std::string> sentences(std::string_view text);
  // Sentences ending in ".", "?" or "!".
  static int64_t completedSentenceCount(std::string_view text);
  // Nothing when the scribe transcript has no sentence.
  static std::optional<SpeculativeSentenceRewriteWindow> makeWindow(
      std::string_view scribeTranscript, const std::optional<std::string>& correctedTranscript,
      const std::vector<std::string>& partialHistory, const std::optional<std::string>& boundarySourceTranscript,
      const std::optional<std::string>& supportingAppleTranscript, bool editsEntireTranscript);
};

}  // namespace rz
