/*
 * Transcriber results become running text, millisecond timings and word counts. The accumulator
 * keeps finalised phrases in order and one volatile phrase, which each newer result replaces or
 * clears. Times are first checked for a sensible order and then for fitting 64-bit milliseconds;
 * those that fail are left out rather than clamped.
 */
#include "providers/AppleSpeechTranscript.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/text.h"

namespace rz {

namespace {

// Seconds as whole milliseconds; none when the value does not fit.
std::optional<int64_t> fitted(double milliseconds) {
  if (!std::isfinite(milliseconds)) return std::nullopt;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The lower limit itself is allowed, since -2^63 is a valid value. Without these checks the cast
  // below would be undefined.
  if (milliseconds >= kLimit || milliseconds < -kLimit) return std::nullopt;
  return static_cast<int64_t>(milliseconds);
}

// An instant with equal start and end is accepted; NaN, infinite, negative and reversed times are
// not.
bool usable(double start, double end) { return std::isfinite(start) && std::isfinite(end) && start >= 0 && start <= end; }

}  // namespace

std::string AppleSpeechTranscriptAccumulator::consume(std::string_view text, bool isFinal) {
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
  if (isFinal) {
    // A blank final result adds no phrase but still clears the volatile one. Volatile "hel", final
    // "Hello." and volatile "how" give "Hello. how".
    if (!trimmed.empty()) finalizedPhrases.push_back(std::move(trimmed));
    volatilePhrase.clear();
  } else {
    volatilePhrase = std::move(trimmed);
  }
  return transcript();
}

std::string AppleSpeechTranscriptAccumulator::transcript() const {
  std::string joined;
  auto add = [&joined](const std::string& phrase) {
    if (phrase.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += phrase;
  };
  for (const auto& phrase : finalizedPhrases) add(phrase);
  add(volatilePhrase);
  return joined;
}

std::vector<AppleSpeechAudioTimeRange> appleSpeechAudioTimeRanges(const platform::TranscriberResult& result) {
  std::vector<AppleSpeechAudioTimeRange> ranges;
  for (const auto& run : result.runs) {
    if (!run.timeRange) continue;
    const double start = run.timeRange->startSeconds;
    const double end = run.timeRange->endSeconds;
    if (!usable(start, end)) continue;
    // Rounded to the nearest millisecond here, while `appleSpeechObservation` drops the fraction:
    // 1.2346 s becomes 1235 in a run and 1234 in the observation.
    const auto startMs = fitted(std::round(start * 1000.0));
    const auto endMs = fitted(std::round(end * 1000.0));
    if (!startMs || !endMs) continue;
    const AppleSpeechAudioTimeRange range{*startMs, *endMs};
    // Only a repeat of the range just kept is skipped. This happens before sorting, so equal
    // ranges with another between them both stay.
    if (!ranges.empty() && ranges.back() == range) continue;
    ranges.push_back(range);
  }
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
    if (a.startMilliseconds != b.startMilliseconds) return a.startMilliseconds < b.startMilliseconds;
    return a.endMilliseconds < b.endMilliseconds;
  });
  return ranges;
}

std::optional<AppleSpeechObservation> appleSpeechObservation(const platform::TranscriberResult& result) {
  const double start = result.range.startSeconds;
  const double end = result.range.endSeconds;
  // The result's own range decides alone: when it is unusable there is no observation, even if
  // single runs have good times.
  if (!usable(start, end)) return std::nullopt;
  const auto startMs = fitted(start * 1000.0);
  const auto endMs = fitted(end * 1000.0);
  if (!startMs || !endMs) return std::nullopt;
  return AppleSpeechObservation{*startMs, *endMs, result.isFinal, appleSpeechAudioTimeRanges(result)};
}

std::size_t appleSpeechWordCount(std::string_view text) {
  const auto boundaries = platform::characterBoundaries(text);
  std::size_t words = 0;
  bool inWord = false;
  // Each pair of neighbouring boundaries encloses one character, so fewer than two boundaries
  // means no words.
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const auto character = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    const bool space = platform::containsWhitespaceOrNewline(character);
    // A word is counted where it begins, so repeated spaces add nothing. Punctuation standing
    // alone counts too: "a - b" has three words.
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

}  // namespace rz
