#pragma once
// One live streaming speech-to-text session over a message connection.
//
// `startPrepared` takes a prepared connection, performs the session
// handshake and starts four tasks:
// - the paced audio sender (SpeechStreamAudioSender.h) and the receiver,
//   both on the network thread, where the connection's frames are written
//   and arrive; both off the main loop, and neither blocks the thread it
//   runs on. They never touch the
//   session: only the connection, the audio stream, the shared sender state
//   and the event queue. Provider progress ("audioProcessedMs") is taken in
//   on the receiver, so pacing sees it even while the main loop is busy;
//   "audioProgress" frames never cross to the main loop. A failed send fails
//   the session even when the receive has already ended quietly (a
//   connection torn down by someone else).
// - the event delivery task on the main loop, which feeds received events to
//   the transcript accumulator one at a time and reports partial text,
//   checkpoints and observations, in that order per event.
// - the observation task, which logs audio delivery every 2 seconds.
// At most 256 events and 4,194,304 bytes wait for the main loop at once; a
// provider that floods past either fails the session instead of growing
// memory.
//
// `finish` drains the audio, sends {"type":"endStream"} and waits at most
// 12 seconds (from the first call) for the provider's clean close: a
// WebSocket close 1000, or the graceful end of TLS once the provider has
// acknowledged the audio. Anything else ends in `fail`, which cancels
// everything, logs once, answers every waiting `finish` with the error and
// reports it to `onFailure` at most once. `cancel` stops everything quietly.
//
// Threading: the session is confined to the main loop; every member below
// must be called there, and the callbacks run there. Time limits and sleeps
// go through the runtime scheduler. Releasing the session cancels nothing:
// an owner cancels or finishes it before letting it go.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamAudioSender.h"
#include "speechstream/SpeechStreamConnection.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "speechstream/SpeechStreamSession.h"
#include "speechstream/TranscriptAccumulator.h"

namespace rz {

namespace platform {
class SerialQueue;
}

class SpeechStreamRealtimeSession final : public SpeechStreamSessionControlling,
                                          public std::enable_shared_from_this<SpeechStreamRealtimeSession> {
 public:
  static constexpr platform::Duration kFinalizationTimeout = std::chrono::seconds(12);
  static constexpr platform::Duration kObservationInterval = std::chrono::seconds(2);
  // The end-of-stream message, exactly.
  static constexpr const char* kEndStreamMessage = R"({"type":"endStream"})";

  // Main-loop callbacks of a session.
  struct Callbacks {
    std::function<void(const std::string&)> onPartial;
    std::function<void(const SpeechStreamTurnCheckpoint&)> onCheckpoint;
    std::function<void(const SpeechStreamTranscriptObservation&)> onObservation;
    std::function<void(const SpeechStreamSessionError&)> onFailure;
  };

  // Consumes `preparation`, performs the handshake and starts the tasks.
  // Uses `bufferedAudioInput` when given, else builds an input for
  // `inputFormat`. Throws the preparation's refusal unchanged, a
  // SpeechStreamSessionError (`notConfigured`, `handshakeTimedOut`,
  // `invalidHandshake`, `audioFormatUnavailable`, a transport error) or
  // platform::CancellationError when `cancel` fires; once the connection was
  // taken, any failure cancels it (and a given input). Firing `cancel`
  // during the handshake cancels the connection at once. The input's lost
  // audio reaches the session on `mainThread`, which outlives it.
  static platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> startPrepared(
      std::shared_ptr<SpeechStreamConnectionPreparation> preparation, platform::AudioFormat inputFormat,
      uint64_t sessionID, SpeechStreamMode mode, std::optional<std::string> applicationID,
      std::shared_ptr<SpeechStreamAudioInput> bufferedAudioInput, Callbacks callbacks,
      platform::TaskRunner& mainThread, platform::CancellationToken cancel = {});

  ~SpeechStreamRealtimeSession() override;

  // Ends the recording; returns the completed transcript or throws the
  // session's error (platform::CancellationError after `cancel`). Any number
  // of calls may wait; all get the same outcome.
  platform::Task<std::string> finish() override;
  // Stops everything at once; waiting `finish` calls throw
  // platform::CancellationError; `onFailure` is not called. Idempotent.
  void cancel() override;
  // The application is closing: nothing to do for a plain session.
  void markApplicationClosing() override {}

  // The recovery operations a realtime session does not offer.
  bool isRecoveryPending() const override { return false; }
  bool hasRetainedAudioForRetry() const override { return false; }
  double retainedAudioSeconds() const override { return 0; }
  // Always throws SpeechStreamSessionError::provider() at the call, before
  // any task exists; the session is unchanged.
  platform::Task<std::string> retryRetainedAudio() override;
  // A plain session keeps no recording to hand over: it ends as `cancel`
  // does, so neither its connection nor its receiver outlives the report.
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override;

  // The end-of-stream step: once the sender has drained, sends the
  // end-of-stream message. `finish` starts it once.
  void beginEndStreamAfterAudioDrain();
  // (Re)starts the 12-second finish limit.
  void beginFinalizationTimeout();

  uint64_t sessionID() const { return sessionID_; }
  const std::string& providerSessionID() const { return providerSessionID_; }
  SpeechStreamMode mode() const { return mode_; }
  const std::shared_ptr<SpeechStreamAudioInput>& audioInput() const { return audioInput_; }
  // Readable from any thread.
  const std::shared_ptr<SpeechStreamAudioSenderState>& audioSenderState() const { return audioSenderState_; }
  const SpeechStreamTranscriptAccumulator& accumulator() const { return accumulator_; }
  bool isConcluded() const { return finalizationResult_.has_value(); }
  bool isFinishing() const { return isFinishing_; }
  bool endStreamSent() const { return endStreamSent_; }
  // True when a graceful TLS end counts as the provider's receipt of all audio.
  bool hasConclusiveSecureTransportAudioReceipt() const;

  int64_t receivedEvents() const { return receivedEvents_; }
  int64_t receivedPartials() const { return receivedPartials_; }
  int64_t receivedSpeechStarts() const { return receivedSpeechStarts_; }
  int64_t receivedSpeechEnds() const { return receivedSpeechEnds_; }
  int64_t receivedCheckpoints() const { return receivedCheckpoints_; }

  struct Internals;  // the task bodies, in the .cpp

 private:
  struct Lanes;
  using TaskHandle = platform::TrackedTask;

  SpeechStreamRealtimeSession(uint64_t sessionID, std::string providerSessionID, SpeechStreamMode mode,
                              std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                              std::shared_ptr<SpeechStreamAudioInput> audioInput, Callbacks callbacks,
                              const platform::Clock& clock, platform::TaskRunner& mainThread);

  void startTasks();
  // One event taken off the queue (main loop), decoded by the receiver.
  void receive(const std::string& text, SpeechStreamEvent event, double wireReceivedAt);
  void handleProviderError(const std::string& text);
  void applyProviderEvent(const SpeechStreamEvent& event, bool acceptPushToTalkFinal);
  void record(const SpeechStreamTranscriptObservation& observation);
  // The event queue ended with `error`: a clean close or a failure.
  void receiveFailure(const SpeechStreamSessionError& error);
  void completeAfterAcceptedTerminal(SpeechStreamTerminalReceipt receipt);
  void fail(const SpeechStreamSessionError& error);
  void conclude(std::variant<std::string, std::exception_ptr> result);
  void cancelTasks();
  std::string sessionPrefix() const;

  const platform::Clock& clock_;
  uint64_t sessionID_;
  std::string providerSessionID_;
  SpeechStreamMode mode_;
  std::shared_ptr<SpeechStreamWebSocketConnecting> connection_;
  std::shared_ptr<SpeechStreamAudioInput> audioInput_;
  std::shared_ptr<SpeechStreamAudioSenderState> audioSenderState_;
  Callbacks callbacks_;
  SpeechStreamTranscriptAccumulator accumulator_;
  std::shared_ptr<Lanes> lanes_;
  std::shared_ptr<TaskHandle> senderTask_;
  std::shared_ptr<TaskHandle> receiverTask_;
  std::shared_ptr<TaskHandle> eventDeliveryTask_;
  std::shared_ptr<TaskHandle> transportObservationTask_;
  std::shared_ptr<TaskHandle> finalizationTimeoutTask_;
  std::vector<std::function<void()>> finalizationContinuations_;
  std::optional<std::variant<std::string, std::exception_ptr>> finalizationResult_;
  bool isFinishing_ = false;
  bool isCancelled_ = false;
  bool didReportFailure_ = false;
  bool endStreamSendInitiated_ = false;
  bool endStreamSent_ = false;
  std::optional<SpeechStreamEvent> pendingPushToTalkFinalEvent_;
  std::optional<SpeechStreamTerminalReceipt> pendingTerminalReceipt_;
  int64_t receivedEvents_ = 0;
  int64_t receivedPartials_ = 0;
  int64_t receivedSpeechStarts_ = 0;
  int64_t receivedSpeechEnds_ = 0;
  int64_t receivedCheckpoints_ = 0;
};

}  // namespace rz
