/*
 * Splits transcripts into sentences and builds from them the window of text a rewrite may work on.
 * sentences normalises the spacing, then asks boundaryAt about each full stop, question or
 * exclamation mark; boundaryAt in turn rules out decimals and known abbreviations. makeWindow
 * splits the scribe text, the corrected text and the recent partials this way, and takes the last
 * three scribe sentences as editable, with the earlier ones as read-only context. Positions count
 * characters rather than bytes, and are turned into byte offsets only for slicing.
 */
#include "transcript/SpeculativeSentenceRewritePlanner.h"

#include <algorithm>

#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"
#include "transcript/TranscriptArtifactFilter.h"
#include "transcript/TranscriptCharacters.h"

namespace rz {

using transcript_detail::Characters;

namespace {

// Judges a whole character by its first scalar, so a letter followed by combining marks still
// counts as a letter. A character without a scalar has no property.
bool firstScalarHas(std::string_view character, bool (*property)(char32_t)) {
  const auto scalar = platform::firstScalar(character);
  return scalar && property(*scalar);
}
bool isNumber(std::string_view c) { return firstScalarHas(c, platform::hasNumericValue); }
bool isLetter(std::string_view c) { return firstScalarHas(c, platform::isAlphabetic); }
bool isUpper(std::string_view c) { return firstScalarHas(c, platform::isUppercase); }
bool isEndPunctuation(std::string_view c) { return c == "." || c == "?" || c == "!"; }

// The longest abbreviation, in characters.
constexpr std::size_t kLongestAbbreviation = 4;

// Walks back from the full stop over letters and inner stops, so the last stop of "e.g." yields
// "e.g", which is in the list.
bool abbreviationEndsAt(const Characters& characters, std::size_t position) {
  if (position >= characters.count() || characters[position] != ".") return false;
  std::size_t start = position;
  // The walk may go one character past the longest abbreviation, which is how a longer word is
  // noticed and refused. Stopping at four would read "xprof." as "prof".
  while (start > 0 && position - start <= kLongestAbbreviation &&
         (isLetter(characters[start - 1]) || characters[start - 1] == "."))
    --start;
  if (position - start > kLongestAbbreviation) return false;
  const std::string word = platform::lowercased(std::string_view(characters.text())
                                                    .substr(characters.offset(start),
                                                            characters.offset(position) - characters.offset(start)));
  const auto& set = SpeculativeSentenceRewritePlanner::nonTerminalAbbreviations();
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The tests run from exclusions to evidence. What follows must look like the start of a sentence,
// so "end. then" is no boundary. In "What?! No" the first mark is followed by another mark and
// fails, and the cut comes after the second.
bool boundaryAt(const Characters& characters, std::size_t position) {
  const std::size_t count = characters.count();
  if (position >= count) return false;
  // Must precede the look at the next character, since a digit may also open a sentence: "3.5"
  // would otherwise be cut after "3.".
  if (characters[position] == "." && position > 0 && position + 1 < count && isNumber(characters[position - 1]) &&
      isNumber(characters[position + 1]))
    return false;
  if (abbreviationEndsAt(characters, position)) return false;
  std::size_t next = position + 1;
  while (next < count && transcript_detail::isWhitespaceCharacter(characters[next])) ++next;
  // End punctuation at the end of the text closes a sentence, unless it belongs to an
  // abbreviation, which was refused above.
  if (next == count) return true;
  const std::string_view c = characters[next];
  return isUpper(c) || isNumber(c) || c == "\"" || c == "\u201C" || c == "(";
}

std::string joinedWithSpaces(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += pieces[i];
  }
  return out;
}

// Rebuilds the text with single spaces between tokens and none at the ends, after making it
// well-formed.
std::string normalisedSpacing(std::string_view text) {
  const std::string wellFormed = platform::wellFormedUTF8(text);
  std::string out;
  for (const auto token : transcript_detail::whitespaceTokens(wellFormed)) {
    if (!out.empty()) out += ' ';
    out.append(token);
  }
  return out;
}

}  // namespace

// These spellings don't follow the enumerator names throughout ("primary" for primarySpeech), so
// they can't be derived from them.
std::string rawValue(SpeculativeTranscriptEvidenceSource source) {
  switch (source) {
    case SpeculativeTranscriptEvidenceSource::thoughtfulScribe: return "thoughtful_scribe";
    case SpeculativeTranscriptEvidenceSource::alternateSpeech: return "alternateSpeech";
    case SpeculativeTranscriptEvidenceSource::primarySpeech: return "primary";
  }
  return "primary";
}

// Compares against rawValue, so the spellings live in one place; the match is exact, case
// included.
std::optional<SpeculativeTranscriptEvidenceSource> evidenceSourceNamed(std::string_view raw) {
  for (const auto source : {SpeculativeTranscriptEvidenceSource::thoughtfulScribe,
                            SpeculativeTranscriptEvidenceSource::alternateSpeech,
                            SpeculativeTranscriptEvidenceSource::primarySpeech})
    if (rawValue(source) == raw) return source;
  return std::nullopt;
}

bool isSingleFastProvider(SpeculativeTranscriptEvidenceSource source) {
  return source != SpeculativeTranscriptEvidenceSource::thoughtfulScribe;
}

// Entries are lower case and lack their closing full stop, as the lookup compares them. None may
// be longer than kLongestAbbreviation, or it would never be found; "prof" reaches that limit.
const std::vector<std::string>& SpeculativeSentenceRewritePlanner::nonTerminalAbbreviations() {
  static const std::vector<std::string> set{"dr", "e.g", "i.e", "jr", "mr", "mrs", "ms", "prof", "sr", "st", "vs"};
  return set;
}

bool SpeculativeSentenceRewritePlanner::isNonTerminalAbbreviation(std::size_t position, std::string_view text) {
  return abbreviationEndsAt(Characters(text), position);
}

bool SpeculativeSentenceRewritePlanner::isSentenceBoundary(std::size_t position, std::string_view text) {
  return boundaryAt(Characters(text), position);
}

// "Dr. Lee paid 3.5. Then left" gives "Dr. Lee paid 3.5." and "Then left": the first stop ends an
// abbreviation, the second sits between digits, and the unfinished rest is kept as a last piece.
std::vector<std::string> SpeculativeSentenceRewritePlanner::sentences(std::string_view text) {
  std::vector<std::string> found;
  const Characters characters(normalisedSpacing(text));
  const std::size_t count = characters.count();
  const auto piece = [&](std::size_t from, std::size_t to) {
    return platform::trimmingWhitespaceAndNewlines(std::string_view(characters.text())
                                                       .substr(characters.offset(from),
                                                               characters.offset(to) - characters.offset(from)));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isEndPunctuation(characters[i]) || !boundaryAt(characters, i)) continue;
    if (auto sentence = piece(start, i + 1); !sentence.empty()) found.push_back(std::move(sentence));
    start = i + 1;
    while (start < count && transcript_detail::isWhitespaceCharacter(characters[start])) ++start;
    // The loop's increment brings i back to start. start is at least 1 here, so the subtraction
    // can't wrap.
    i = start - 1;
  }
  if (start < count) {
    if (auto rest = piece(start, count); !rest.empty()) found.push_back(std::move(rest));
  }
  return found;
}

// A trailing piece without end punctuation is not counted, so "One. Two" gives 1.
int64_t SpeculativeSentenceRewritePlanner::completedSentenceCount(std::string_view text) {
  int64_t completed = 0;
  for (const auto& sentence : sentences(text))
    completed += isEndPunctuation(transcript_detail::lastCharacter(sentence)) ? 1 : 0;
  return completed;
}

// Gives no window when the cleaned scribe text holds no sentence. Without a separate boundary
// source, the scribe text itself serves as the source.
std::optional<SpeculativeSentenceRewriteWindow> SpeculativeSentenceRewritePlanner::makeWindow(
    std::string_view scribeTranscript, const std::optional<std::string>& correctedTranscript,
    const std::vector<std::string>& partialHistory, const std::optional<std::string>& boundarySourceTranscript,
    const std::optional<std::string>& supportingAppleTranscript, bool editsEntireTranscript) {
  const std::string scribe = TranscriptArtifactFilter::cleanProviderText(scribeTranscript);
  const std::string source = boundarySourceTranscript ? TranscriptArtifactFilter::cleanProviderText(*boundarySourceTranscript)
                                                      : scribe;
  const auto scribeSentences = sentences(scribe);
  if (scribeSentences.empty()) return std::nullopt;
  // Five sentences leave two as context and three in the window; with three or fewer, or when the
  // entire transcript is edited, there is no context.
  const std::size_t contextCount =
      editsEntireTranscript ? 0 : (scribeSentences.size() > 3 ? scribeSentences.size() - 3 : 0);

  SpeculativeSentenceRewriteWindow window;
  window.authenticScribeText = joinedWithSpaces(scribeSentences, contextCount, scribeSentences.size());
  const auto corrected = correctedTranscript ? sentences(*correctedTranscript) : std::vector<std::string>{};
  if (contextCount > 0) {
    // Corrected sentences stand in for scribe ones by position, so they are used only if there are
    // enough to cover the whole context. The two are not mixed.
    window.readOnlyContextTranscript = corrected.size() >= contextCount
                                           ? joinedWithSpaces(corrected, 0, contextCount)
                                           : joinedWithSpaces(scribeSentences, 0, contextCount);
  }
  // Keeps the newest 12 partials in their order, so 15 entries start at index 3. Each is cut to
  // its last three sentences, and those left empty are dropped.
  const std::size_t historyFrom = partialHistory.size() > 12 ? partialHistory.size() - 12 : 0;
  for (std::size_t i = historyFrom; i < partialHistory.size(); ++i) {
    const auto partial = sentences(TranscriptArtifactFilter::cleanProviderText(partialHistory[i]));
    auto last = joinedWithSpaces(partial, partial.size() > 3 ? partial.size() - 3 : 0, partial.size());
    if (!last.empty()) window.scribePartialHistory.push_back(std::move(last));
  }
  window.sourceScribeTranscript = source;
  // Counts the words of the whole source, not just those in the window.
  window.sourceScribeWordCount = static_cast<int64_t>(HybridTranscriptComposer::displayTokens(source).size());
  window.supportingAppleTranscript =
      supportingAppleTranscript ? TranscriptArtifactFilter::cleanProviderText(*supportingAppleTranscript) : "";
  // Filled only when the entire transcript is edited; otherwise corrected text can enter the
  // window only as read-only context.
  window.previouslyAcceptedTranscript = editsEntireTranscript ? joinedWithSpaces(corrected, 0, corrected.size()) : "";
  window.suppressHistoricalEvidence = false;
  return window;
}

}  // namespace rz
