#pragma once
// The speech bubble's processing session: opened when a speech-stream
// recording begins, closed when it stops recording or is cleaned up. At most
// one is open, and each open one is ended exactly once. The turn and review
// fields are the provider events' business; ending resets them.
//
// Threading: main thread only; the event sink runs synchronously inside
// `begin` and `end`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "dictation/SpeechBubbleProcessingEvent.h"

namespace rz {

class SpeechBubbleProcessing {
 public:
  using EventSink = std::function<void(const SpeechBubbleProcessingEvent&)>;

  // Opens a session for `sessionID` unless one is already open for it; a
  // session open for another id is ended first.
  void begin(uint64_t sessionID, const EventSink& sink);
  void end(const EventSink& sink);

  const std::optional<uint64_t>& session() const { return session_; }
  uint64_t activityGeneration() const { return activityGeneration_; }
  // The user spoke, or the transcript changed: reviews begun before are no
  // longer shown as finished.
  void advanceActivity() { ++activityGeneration_; }
  // A turn has started and not ended.
  bool turnActive() const { return !activeTurns.empty() || unidentifiedTurnActive; }
  std::set<int64_t> activeTurns;
  bool unidentifiedTurnActive = false;
  std::optional<uint64_t> latestReviewID;
  std::map<uint64_t, uint64_t> reviewGenerations;
  bool supplementalRecoveryAcceptedReview = false;
  bool supplementalRecoveryReviewInFlight = false;

 private:
  std::optional<uint64_t> session_;
  uint64_t activityGeneration_ = 0;
};

}  // namespace rz
