/*
 * Pairs each started event with one ended event and clears turn and review state between sessions.
 */
#include "dictation/SpeechBubbleProcessing.h"

namespace rz {

void SpeechBubbleProcessing::begin(uint64_t sessionID, const EventSink& sink) {
  if (session_ == sessionID) return;
  end(sink);
  session_ = sessionID;
  if (sink) sink(SpeechBubbleProcessingEvent::started(sessionID));
}

void SpeechBubbleProcessing::end(const EventSink& sink) {
  const std::optional<uint64_t> open = session_;
  // Cleared before the sink runs, so an `end` called again, even from the sink, reports nothing
  // twice.
  session_.reset();
  ++activityGeneration_;
  activeTurns.clear();
  reviewGenerations.clear();
  unidentifiedTurnActive = false;
  supplementalRecoveryAcceptedReview = false;
  supplementalRecoveryReviewInFlight = false;
  latestReviewID.reset();
  if (open && sink) sink(SpeechBubbleProcessingEvent::ended(*open));
}

}  // namespace rz
