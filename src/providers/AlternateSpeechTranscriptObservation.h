#pragma once
// What one event of the alternate provider did to its accumulated
// transcript, as the accumulator reports it. Character counts are
// user-perceived characters.
//
// A value; any thread.

#include <cstdint>
#include <optional>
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
  // A "turn.end" made its turn part of the completed turns.
  bool completedTurnAccepted = false;
  std::optional<std::string> acceptedTurnTranscript;
  // A "turn.end" without text: the transcript went back to the completed
  // turns.
  bool emptyCompletedTurnIgnored = false;

  bool operator==(const AlternateSpeechTranscriptObservation&) const = default;
};

}  // namespace rz
