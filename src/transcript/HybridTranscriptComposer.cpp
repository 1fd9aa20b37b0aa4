/*
 * Cuts transcripts into words and lays a slow transcript over a fast one. Splitting at white space
 * is the base step: displayTokens feeds both lexicalWords, which reduces its tokens to bare words,
 * and compose, which counts and slices them. compose aligns by position alone, without comparing
 * words, so its result depends on both texts having gone through the same cleaning first. No state
 * is kept between calls.
 */
#include "transcript/HybridTranscriptComposer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "platform/text.h"
#include "transcript/TranscriptArtifactFilter.h"

namespace rz {

// Ill-formed bytes decode to a negative scalar; they count as non-space and stay in the token
// unchanged, so nothing but white space is lost.
std::vector<std::string> HybridTranscriptComposer::displayTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar >= 0 && platform::isWhitespaceOrNewline(static_cast<char32_t>(scalar))) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // The move leaves the string's content unspecified, so it must be cleared before the next
      // token is gathered.
      current.clear();
      continue;
    }
    current.append(text.substr(start, i - start));
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Works scalar by scalar and drops ill-formed bytes. "Don't," becomes "dont", while a lone dash
// leaves nothing and gives no word.
std::optional<std::string> HybridTranscriptComposer::normalizedLexicalWord(std::string_view token) {
  std::string kept;
  const auto* bytes = reinterpret_cast<const uint8_t*>(token.data());
  const auto length = static_cast<int32_t>(token.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar < 0) continue;
    const auto mask = U_GET_GC_MASK(scalar);
    if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) kept.append(token.substr(start, i - start));
  }
  if (kept.empty()) return std::nullopt;
  return platform::lowercased(kept);
}

std::vector<std::string> HybridTranscriptComposer::lexicalWords(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& token : displayTokens(text)) {
    if (auto word = normalizedLexicalWord(token)) words.push_back(std::move(*word));
  }
  return words;
}

std::string HybridTranscriptComposer::joined(std::string_view first, std::string_view second) {
  std::string a = platform::trimmingWhitespaceAndNewlines(first);
  std::string b = platform::trimmingWhitespaceAndNewlines(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

namespace {

std::string joinedTokens(const std::vector<std::string>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out += tokens[i];
  }
  return out;
}

}  // namespace

HybridTranscriptSnapshot HybridTranscriptComposer::compose(std::string_view scribe, std::string_view alternateSpeech,
                                                           std::optional<int64_t> visibleScribeWords) {
  HybridTranscriptSnapshot snapshot;
  snapshot.scribeTranscript = TranscriptArtifactFilter::cleanProviderText(scribe);
  const auto scribeTokens = displayTokens(snapshot.scribeTranscript);
  const auto fastTokens = displayTokens(TranscriptArtifactFilter::cleanProviderText(alternateSpeech));
  const auto s = static_cast<int64_t>(scribeTokens.size());
  const auto a = static_cast<int64_t>(fastTokens.size());
  // With 5 scribe tokens, 3 of them visible, and 4 fast tokens, matched is 3: the result is 3
  // scribe tokens followed by the fourth fast one. With 2 fast tokens matched is 2, the tail is
  // empty and the alignment is not reliable.
  const int64_t visible = std::clamp<int64_t>(visibleScribeWords.value_or(s), 0, s);
  const int64_t matched = std::min(a, visible);
  snapshot.alternateSpeechUnmatchedTail =
      joinedTokens(fastTokens, static_cast<std::size_t>(matched), fastTokens.size());
  snapshot.combinedTranscript =
      joined(joinedTokens(scribeTokens, 0, static_cast<std::size_t>(visible)), snapshot.alternateSpeechUnmatchedTail);
  snapshot.matchedScribeWords = matched;
  snapshot.scribeWordCount = s;
  snapshot.alternateSpeechWordCount = a;
  snapshot.alignmentIsReliable = a >= visible;
  return snapshot;
}

}  // namespace rz
