#pragma once
// What the dictation controller tells the speech bubble about processing.
// A plain value; any thread.

#include <cstdint>

namespace rz {

// Processing progress of one speech-stream session, for the speech bubble.
struct SpeechBubbleProcessingEvent {
  enum class Kind { started, ended };
  Kind kind = Kind::started;
  uint64_t session = 0;
  static SpeechBubbleProcessingEvent started(uint64_t session) { return {Kind::started, session}; }
  static SpeechBubbleProcessingEvent ended(uint64_t session) { return {Kind::ended, session}; }
  bool operator==(const SpeechBubbleProcessingEvent&) const = default;
};

}  // namespace rz
