#pragma once
// What the application sees of the speech-stream client: the capture mode,
// the one error type of speech streaming, and the control of a running
// session.
//
// Thread safety: values may be used anywhere; a session is used on the main
// thread.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

// SpeechStreamMode (with speechStreamModeName) and SpeechStreamSessionError
// (with userText, errorCode, diagnosticCategory) are defined and implemented
// with the protocol values; they are not repeated here.
#include "platform/task.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"

namespace rz {

class SpeechStreamRecoveryJournal;
// The service's draft checkpoint, a draft wire type.
struct ServerDictationCheckpoint;

// The speech-stream session of one recording as the dictation controller
// drives it: a plain realtime session or a recovering session. The defaults
// are a plain session's answers: it retains no audio, so every retained-audio
// operation does nothing and nothing is ever pending.
//
// Every member is called on the main thread.
class SpeechStreamSessionControlling {
 public:
  virtual ~SpeechStreamSessionControlling() = default;

  // Replaying after a failure without continuity restored yet, or failed
  // with the audio kept for a retry.
  virtual bool isRecoveryPending() const { return false; }
  // Retained audio can be transcribed again.
  virtual bool hasRetainedAudioForRetry() const { return false; }
  // Length of the retained audio.
  virtual double retainedAudioSeconds() const { return 0; }
  // Ends the recording; returns the final transcript or throws the session's
  // error (platform::CancellationError when the session was called off).
  virtual platform::Task<std::string> finish() = 0;
  // Transcribes the retained audio again on the user's request; returns the
  // final transcript or throws.
  virtual platform::Task<std::string> retryRetainedAudio() = 0;
  // Records accepted text in the durable journal.
  virtual void preserveAcceptedTranscript(const std::string& raw, const std::string& text) {}
  // Records the service's draft checkpoint in the durable journal.
  virtual void preserveServerCheckpoint(const ServerDictationCheckpoint& checkpoint) {}
  // Transcribes again from `byteOffset` into the recording's canonical audio
  // after the user edited the draft.
  virtual void startAudioBranchAfterUserEdit(int64_t byteOffset) {}
  // Opens a fresh attempt at once.
  virtual void reconnectForPendingEdits() {}
  // Stops a running replay and keeps the audio.
  virtual void interruptRetainedRecovery() {}
  // Ends the session and hands its audio to a feedback report; none when
  // the session holds no audio (or already handed it over).
  virtual platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback();
  // Notes in the durable journal that the application is closing.
  virtual void markApplicationClosing() {}
  // Stops everything and discards the audio. Idempotent.
  virtual void cancel() = 0;
};

}  // namespace rz
