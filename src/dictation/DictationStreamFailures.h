#pragma once
// What an open dictation does when its speech stream gives up, reconnects,
// or cannot copy a captured buffer. The failure is classified
// (SpeechStreamFailurePolicy) from the session's facts as they are when it
// arrives, and carried out here: the recording kept for a retry, handed to
// the supplemental recovery, preserved for an update, or the session
// failed with the error's user text. The alternate provider's own repair
// ladder is its lane's (DictationAlternateLane).
//
// Threads: main thread only, as the controller that owns it and its host.
// It keeps no state between calls: every fact is read from the host, the
// review lane and the speech-stream session when a report arrives.

#include <cstdint>
#include <memory>
#include <string>

#include "dictation/SpeechStreamFailurePolicy.h"

namespace rz {

class AppUpdateAdmission;
class DictationReviewLane;
class SpeechStreamProviderSession;
class SpeechStreamSessionError;
class SupplementalDictationRecovering;
struct DictationNetworkQualityState;

// What the failures reach of the session that owns them; the controller
// implements it and outlives the failures.
class DictationStreamFailuresHost {
 public:
  virtual ~DictationStreamFailuresHost() = default;

  // The session's state, in the failure policy's terms.
  virtual SpeechStreamFailureFacts::State sessionState() const = 0;
  virtual uint64_t currentSessionID() const = 0;
  // Whether the session under way runs on the speech stream.
  virtual bool onSpeechStream() const = 0;
  // The session's primary-speech batch recovery; none before a recording.
  virtual std::shared_ptr<SupplementalDictationRecovering> supplementalRecovery() const = 0;
  // Whether a kept recording is transcribed again at once instead of offered.
  virtual bool transcribesKeptRecording() const = 0;
  // Whether the on-device analyzer shows provisional text beside the stream.
  virtual bool onDeviceProvisionalActive() const = 0;

  // Capture stops; what it caught stays with the recording.
  virtual void stopCaptureKeepingRecording(const std::string& reason) = 0;
  // The session finishes through the supplemental recovery's transcription.
  virtual void finishThroughSupplementalRecovery(uint64_t sessionID) = 0;
  // The session waits with its recording for the user's Retry, and the
  // owner hears of the offer.
  virtual void offerKeptRecording(const std::string& message) = 0;
  // Ends the session with a user-facing text.
  virtual void fail(const std::string& message, bool requiresAppUpdate) = 0;
  // The alternate lane's live backup takes over the live text.
  virtual void useLiveBackup() = 0;
  // The speech bubble stops showing progress the stream will never make
  // (nothing when it shows no processing session of `sessionID`).
  virtual void speechBubbleProcessingFailed(uint64_t sessionID) = 0;
  virtual void networkQualityChanged(const DictationNetworkQualityState& state) = 0;
};

class DictationStreamFailures {
 public:
  // `review` and `speechStream` outlive this object; `updateAdmission` may
  // be null (nothing is told of an update the service requires).
  DictationStreamFailures(DictationStreamFailuresHost& host, DictationReviewLane& review,
                          SpeechStreamProviderSession& speechStream,
                          std::shared_ptr<AppUpdateAdmission> updateAdmission);
  DictationStreamFailures(const DictationStreamFailures&) = delete;
  DictationStreamFailures& operator=(const DictationStreamFailures&) = delete;

  // The stream of `sessionID` gave up; a report of an older session is
  // ignored.
  void failed(const SpeechStreamSessionError& error, uint64_t sessionID);
  // A failed finish keeps what can still be retried (the supplemental
  // recovery's recording, or the audio the stream retains) and offers it;
  // false when nothing is left to keep.
  bool keepRecordingAfterFailedFinish(uint64_t sessionID);
  // The recovering stream began a reconnect (true) or caught up.
  void recoveryChanged(bool reconnecting);
  // The fan-out could not copy a captured buffer for the stream.
  void audioCopyFailed(uint64_t sessionID);

 private:
  SpeechStreamFailureFacts facts(const SpeechStreamSessionError& error) const;
  // The supplemental recovery takes over a finishing session that holds
  // its whole recording: it re-transcribes it, or offers it for Retry.
  void handFinishToSupplementalRecovery(uint64_t sessionID);

  DictationStreamFailuresHost& host_;
  DictationReviewLane& review_;
  SpeechStreamProviderSession& speechStream_;
  const std::shared_ptr<AppUpdateAdmission> updateAdmission_;
};

}  // namespace rz
