#pragma once
// The way in to the live transcript for a speech-stream session: the
// stream's partials, turn checkpoints and observations are taken only for
// the session that runs on the speech stream now, and each reaches the live
// transcript with what it needs of that session (its review, batch
// recovery, on-device provisional text, feedback trace and destination).
//
// The live transcript itself is the session's (the alternate provider's
// lane shares its authority); this lane holds it by reference.
//
// Threading: main thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "dictation/DictationLiveTranscript.h"

namespace rz {
namespace platform {
class Clock;
}

class SpeechStreamLiveLane {
 public:
  // What the lane reads of the session it serves; it outlives the lane.
  class Host {
   public:
    virtual ~Host() = default;
    // `sessionID` is the current session, it runs on the speech stream, and
    // it is between asking for permission and recovering.
    virtual bool takesLiveEvents(uint64_t sessionID) const = 0;
    virtual bool recording() const = 0;
    virtual SupplementalDictationRecovering* supplementalRecovery() const = 0;
    virtual DictationRecordingReview* recordingReview() const = 0;
    virtual DictationLiveReviewing& reviewing() = 0;
    // None acts as if no on-device recognizer ran.
    virtual DictationOnDeviceProvisional* onDeviceProvisional() const = 0;
    virtual DictationFeedbackTrace* feedbackTrace() const = 0;
    // The destination keeps command text as dictated (a terminal).
    virtual bool preservesCommandText() const = 0;
    // Shows the opening to the owner as the primary recognizer's partial.
    virtual void publishPartial(const std::string& opening) = 0;
  };

  SpeechStreamLiveLane(Host& host, const platform::Clock& clock, DictationLiveTranscript& transcript);

  // The stream's events; one of another session, provider or state is
  // dropped without a trace.
  void consumePartial(const std::string& text, uint64_t sessionID);
  void consumeCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t sessionID,
                         bool publishesPresentation);
  // Also dropped while the batch recovery owns the presentation.
  void consumeObservation(const SpeechStreamTranscriptObservation& observation, uint64_t sessionID);
  // eventType names the trigger ("transcript", "speechComplete",
  // "apple_failed", "apple_replay_abandoned").
  void publishIfReady(uint64_t sessionID, const std::string& eventType);
  void establishAuthority(uint64_t sessionID, const std::string& eventType, const std::string& authorityReason);
  // The display form of a transcript's opening.
  std::string openingPresentation(const std::string& text, uint64_t sessionID);

  const DictationLiveTranscript& transcript() const { return transcript_; }

 private:
  DictationLiveTranscript::Context context(uint64_t sessionID);

  Host& host_;
  const platform::Clock& clock_;
  DictationLiveTranscript& transcript_;
};

}  // namespace rz
