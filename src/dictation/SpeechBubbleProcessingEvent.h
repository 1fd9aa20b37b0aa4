#pragma once
// What the dictation controller tells the speech bubble about processing.
// A plain value; any thread.

#include <cstdint>

namespace rz {

// Processing progress of one speech-stream session, for the speech bubble:
// started, then any number of working, refining, ready and failed, then
// ended. `revision` is the draft revision the event speaks of (0 for started
// and ended); `refined` is meaningful for ready only.
struct SpeechBubbleProcessingEvent {
  enum class Kind { started, working, refining, ready, failed, ended };
  Kind kind = Kind::started;
  uint64_t session = 0;
  uint64_t revision = 0;
  bool refined = false;
  static SpeechBubbleProcessingEvent started(uint64_t session) { return {Kind::started, session}; }
  static SpeechBubbleProcessingEvent working(uint64_t session, uint64_t revision) {
    return {Kind::working, session, revision};
  }
  static SpeechBubbleProcessingEvent refining(uint64_t session, uint64_t revision) {
    return {Kind::refining, session, revision};
  }
  static SpeechBubbleProcessingEvent ready(uint64_t session, uint64_t revision, bool refined) {
    return {Kind::ready, session, revision, refined};
  }
  static SpeechBubbleProcessingEvent failed(uint64_t session, uint64_t revision) {
    return {Kind::failed, session, revision};
  }
  static SpeechBubbleProcessingEvent ended(uint64_t session) { return {Kind::ended, session}; }
  bool operator==(const SpeechBubbleProcessingEvent&) const = default;
};

}  // namespace rz
