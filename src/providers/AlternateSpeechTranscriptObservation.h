#pragma once
// What one event of the alternate provider did to its accumulated
// transcript, as the accumulator reports it. Character counts are
// user-perceived characters.
//
// A value; any thread.

#include <cstdint>
#include <string>

namespace rz {

struct AlternateSpeechTranscriptObservation {
  std::string eventType;
  int64_t previousCharacterCount = 0;
  int64_t characterCount = 0;
  int64_t previousWordCount = 0;
  int64_t wordCount = 0;
  int64_t eventCharacterCount = 0;
  bool suspectedJoinedTurnBoundary = false;
  bool turnBoundarySpaceInserted = false;

  bool operator==(const AlternateSpeechTranscriptObservation&) const = default;
};

}  // namespace rz
