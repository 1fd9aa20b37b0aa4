/*
 * Feeds a speech stream's events into the shared live transcript, building a fresh context from
 * the host for each call. Partials, checkpoints and observations pass the host's session gate
 * first, while publishing, authority and opening calls go straight through. The lane caches
 * nothing between calls, so a change in the host's recording state, review or recovery takes
 * effect at the next event.
 */
#include "dictation/SpeechStreamLiveLane.h"

#include "platform/clock.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

SpeechStreamLiveLane::SpeechStreamLiveLane(Host& host, const platform::Clock& clock,
                                           DictationLiveTranscript& transcript)
    : host_(host), clock_(clock), transcript_(transcript) {}

DictationLiveTranscript::Context SpeechStreamLiveLane::context(uint64_t sessionID) {
  DictationLiveTranscript::Context context;
  context.sessionID = sessionID;
  context.recording = host_.recording();
  context.recovery = host_.supplementalRecovery();
  context.review = host_.recordingReview();
  context.reviewing = &host_.reviewing();
  context.onDevice = host_.onDeviceProvisional();
  context.trace = host_.feedbackTrace();
  context.preservesCommandText = host_.preservesCommandText();
  context.now = clock_.systemUptimeSeconds();
  // The callback holds this lane by plain pointer, so it must not be called once the lane is gone.
  context.publishPartial = [this](const std::string& opening) { host_.publishPartial(opening); };
  return context;
}

void SpeechStreamLiveLane::consumePartial(const std::string& text, uint64_t sessionID) {
  if (!host_.takesLiveEvents(sessionID)) return;
  transcript_.partial(text, context(sessionID));
}

void SpeechStreamLiveLane::consumeCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID,
                                             bool publishesPresentation) {
  if (!host_.takesLiveEvents(sessionID)) return;
  transcript_.checkpoint(checkpoint, publishesPresentation, context(sessionID));
}

void SpeechStreamLiveLane::consumeObservation(const SpeechStreamTranscriptObservation& observation,
                                              uint64_t sessionID) {
  // The existence of a batch recovery is not enough to drop an observation: it must also own the
  // presentation. Partials and checkpoints get no such test here.
  if (const auto* recovery = host_.supplementalRecovery(); recovery && recovery->ownsPresentation()) return;
  if (!host_.takesLiveEvents(sessionID)) return;
  transcript_.observation(observation, context(sessionID));
}

// sessionID only goes into the context; a stale one is not turned away here.
void SpeechStreamLiveLane::publishIfReady(uint64_t sessionID, const std::string& eventType) {
  transcript_.publishIfReady(eventType, context(sessionID));
}

void SpeechStreamLiveLane::establishAuthority(uint64_t sessionID, const std::string& eventType,
                                              const std::string& authorityReason) {
  transcript_.establishAuthority(eventType, authorityReason, context(sessionID));
}

std::string SpeechStreamLiveLane::openingPresentation(const std::string& text, uint64_t sessionID) {
  return transcript_.openingPresentation(text, context(sessionID));
}

}  // namespace rz
