#pragma once
// What the on-device session makes of the transcriber's results: the
// running transcript (final phrases followed by the current volatile one),
// the audio time ranges of a result's text, a result's timing record, and
// the character and word counts its log lines carry.
//
// Threads: value types and pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/on_device_speech.h"

namespace rz {

struct AppleSpeechAudioTimeRange {
  int64_t startMilliseconds = 0;
  int64_t endMilliseconds = 0;
  bool operator==(const AppleSpeechAudioTimeRange&) const = default;
};

// Timing of one result on the analyzer's input timeline.
struct AppleSpeechObservation {
  int64_t startMilliseconds = 0;
  int64_t endMilliseconds = 0;
  bool isFinal = false;
  std::vector<AppleSpeechAudioTimeRange> speechRanges;
  bool operator==(const AppleSpeechObservation&) const = default;
};

struct AppleSpeechTranscriptAccumulator {
  std::vector<std::string> finalizedPhrases;
  std::string volatilePhrase;

  // Takes one result's text (trimmed); a final one closes the volatile
  // phrase. Returns the new transcript.
  std::string consume(std::string_view text, bool isFinal);
  // The finalized phrases then the volatile one, empty ones left out,
  // joined with one space.
  std::string transcript() const;
  bool operator==(const AppleSpeechTranscriptAccumulator&) const = default;
};

// The distinct time ranges the runs of a result's text carry, rounded to
// milliseconds (halves away from zero), sorted by start then end. Runs
// without a range, or with one that is not finite, starts before zero or
// ends before it starts, are skipped.
std::vector<AppleSpeechAudioTimeRange> appleSpeechAudioTimeRanges(const platform::TranscriberResult& result);

// The result's own range as an observation, when it is finite, starts at or
// after zero and does not end before it starts; the fraction is dropped.
std::optional<AppleSpeechObservation> appleSpeechObservation(const platform::TranscriberResult& result);

// Words: maximal runs of characters that are not white space or newlines.
std::size_t appleSpeechWordCount(std::string_view text);

}  // namespace rz
