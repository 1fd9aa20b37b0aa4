#pragma once
// The speech-stream session of a recording that must survive a failed
// connection. It owns the recording's audio through a recovery journal and
// runs the transcription as a sequence of attempts, each a fresh realtime
// session made by the owner's factory and fed from the journal's replay.
//
// Audio road: the recording's own audio input (the source input) yields
// canonical frames; the relay task appends each to the journal; each
// attempt's audio input reads the journal's replay stream from the replay
// start (the recording origin, or the branch point after a user edit).
//
// After a failure that may be retried (`SpeechStreamSessionError::mayBeRetried`), the
// session waits 0.2 s and replays the journal into a new attempt, at most
// `maximumRetries` times between two resets. Every transcript of an attempt
// covers the audio from the replay start on and is merged behind the text
// already committed (CommittedTranscriptRecoveryPlan), so words once shown
// are never rewritten: a replay publishes nothing until it shows more words
// than were on screen when the failure came ("continuity restored"), and
// must do so within `attemptTimeout`. When it gives up, the audio stays in
// the journal for a manual retry (`retryRetainedAudio`) or a batch
// re-transcription.
//
// Generations: every attempt, its callbacks and its deadline carry the
// generation current when it was opened; whatever supersedes an attempt
// first advances the generation, so late events of an old attempt are
// dropped without a word.
//
// Threading: confined to the main loop; every member is called there and
// every callback runs there. The relay task runs on the capture's queue and
// touches only the source input's stream and the journal; it holds the
// session weakly and hops to the main loop to report refused audio. Main-loop
// tasks (reconnect, deadline, inactivity check, fresh attempt) hold the
// session weakly too, so releasing the session ends them; its owner cancels
// or finishes it first.

#include "platform/cancellation.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/task.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamRealtimeSession.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "speechstream/SpeechStreamSession.h"
#include "speechstream/TranscriptAccumulator.h"

namespace rz {

class SpeechStreamRecoveringSession final : public SpeechStreamSessionControlling,
                                            public std::enable_shared_from_this<SpeechStreamRecoveringSession> {
 public:
  static constexpr platform::Duration kReconnectDelay = std::chrono::milliseconds(200);
  static constexpr platform::Duration kFinishPollInterval = std::chrono::milliseconds(20);
  static constexpr platform::Duration kManualRetryInactivityLimit = std::chrono::seconds(30);
  // Retained audio is offered for as long as the durable journal lives.
  static constexpr platform::Duration kRetainedAudioLifetime = std::chrono::seconds(86'400);

  // Makes one attempt: a started realtime session fed by the given input and
  // reporting through the given callbacks, or throws.
  using Factory = std::function<platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>>(
      std::shared_ptr<SpeechStreamAudioInput> input, SpeechStreamRealtimeSession::Callbacks callbacks)>;

  struct Callbacks {
    // The whole visible transcript changed.
    std::function<void(const std::string&)> onPartial;
    // Newly committed text.
    std::function<void(const SpeechStreamTurnCheckpoint&)> onCheckpoint;
    // What a provider event did to the live attempt's transcript.
    std::function<void(const SpeechStreamTranscriptObservation&)> onObservation;
    // True when an automatic reconnect begins, false when continuity is
    // restored or the session finished.
    std::function<void(bool)> onRecovery;
    // The session gave up (the audio is kept).
    std::function<void(const SpeechStreamSessionError&)> onFailure;
  };

  // Builds the session and starts its relay task; opens no attempt. The
  // creator of a live recording's session calls `openAttempt` right after;
  // a session over a restored journal waits for `retryRetainedAudio`.
  // `restoredPrefix` is the transcript already established for the recording.
  // The reconnect delay, the attempt deadline, the manual retry's inactivity
  // limit and the finish poll run on `scheduler`, whose wall time ages the
  // durable journal's retained audio; the relay reports a full journal on
  // `mainThread`. Both outlive the session.
  static std::shared_ptr<SpeechStreamRecoveringSession> make(
      std::shared_ptr<SpeechStreamAudioInput> sourceInput, uint64_t sessionID,
      std::shared_ptr<SpeechStreamRecoveryJournal> journal, int maximumRetries, platform::Duration attemptTimeout,
      std::string restoredPrefix, Factory factory, Callbacks callbacks, platform::Scheduler& scheduler,
      platform::TaskRunner& mainThread);

  ~SpeechStreamRecoveringSession() override;

  // Opens one attempt replaying the journal from its replay start.
  platform::Task<void> openAttempt();

  // SpeechStreamSessionControlling
  bool isRecoveryPending() const override { return isRecoveryPending_; }
  bool hasRetainedAudioForRetry() const override;
  double retainedAudioSeconds() const override;
  // Waits for the relay (every frame journaled), then for the current
  // attempt, riding through reconnects; returns the final transcript merged
  // behind the committed text.
  platform::Task<std::string> finish() override;
  // The same, called off by `cancel`: throws platform::CancellationError
  // when the token is cancelled before the call, while a reconnect is
  // awaited (the wait ends at once) or by the time the current attempt
  // answers. Calling off a finish does not cancel the session: the attempt
  // goes on and a later `finish` gets its transcript.
  platform::Task<std::string> finish(platform::CancellationToken cancel);
  platform::Task<std::string> retryRetainedAudio() override;
  void preserveAcceptedTranscript(const std::string& raw, const std::string& text) override;
  void preserveServerCheckpoint(const ServerDictationCheckpoint& checkpoint) override;
  void startAudioBranchAfterUserEdit(int64_t byteOffset) override;
  void reconnectForPendingEdits() override;
  void interruptRetainedRecovery() override;
  platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override;
  void markApplicationClosing() override;
  // Stops everything; discards the journal (and its durable journal) unless
  // the audio was handed to feedback. No callback is called.
  void cancel() override;

  uint64_t sessionID() const { return sessionID_; }
  const std::shared_ptr<SpeechStreamRecoveryJournal>& journal() const { return journal_; }
  const std::shared_ptr<SpeechStreamRealtimeSession>& attempt() const { return attempt_; }
  uint64_t generation() const { return generation_; }
  int retries() const { return retries_; }
  bool manualRetry() const { return manualRetry_; }
  bool isCancelled() const { return cancelled_; }
  const std::optional<SpeechStreamSessionError>& failure() const { return failure_; }
  const std::string& completedTranscript() const { return completed_; }
  const std::string& visibleTranscript() const { return visible_; }
  bool coverageLost() const { return coverageLost_; }

  struct Internals;  // the task bodies, in the .cpp
  using TaskHandle = platform::TrackedTask;

 private:
  SpeechStreamRecoveringSession(std::shared_ptr<SpeechStreamAudioInput> sourceInput, uint64_t sessionID,
                                std::shared_ptr<SpeechStreamRecoveryJournal> journal, int maximumRetries,
                                platform::Duration attemptTimeout, std::string restoredPrefix, Factory factory,
                                Callbacks callbacks, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);

  void startRelay();
  void receivePartial(const std::string& text, uint64_t generation);
  void receiveCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t generation);
  void receiveObservation(const SpeechStreamTranscriptObservation& observation, uint64_t generation);
  void attemptFailed(const SpeechStreamSessionError& error, uint64_t generation);
  void exhaust(const SpeechStreamSessionError& error);
  void startAttemptDeadline(uint64_t generation);
  void armManualInactivityDeadline();
  // Cancels the attempt (if any) and forgets it.
  void dropAttempt();
  void cancelTimers();
  bool acceptsEventsOf(uint64_t generation) const;
  std::string prefix() const;

  const uint64_t sessionID_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  const std::shared_ptr<SpeechStreamAudioInput> sourceInput_;
  const std::shared_ptr<SpeechStreamRecoveryJournal> journal_;
  const Factory factory_;
  const Callbacks callbacks_;
  const int maximumRetries_;
  const platform::Duration attemptTimeout_;
  std::shared_ptr<TaskHandle> relay_;
  std::shared_ptr<TaskHandle> repairTask_;
  std::shared_ptr<TaskHandle> timeoutTask_;
  std::shared_ptr<SpeechStreamRealtimeSession> attempt_;
  uint64_t generation_ = 0;
  int retries_ = 0;
  bool manualRetry_ = false;
  bool cancelled_ = false;
  bool recordingTransferredToFeedback_ = false;
  bool finishing_ = false;
  std::optional<SpeechStreamSessionError> failure_;
  std::string attemptPrefix_;
  std::string completed_;
  std::string visible_;
  int64_t checkpointID_ = 0;
  bool lastCheckpointHadPendingTurns_ = false;
  std::size_t recoveryBaselineWords_ = 0;
  std::size_t replayProgressWords_ = 0;
  bool coverageLost_ = false;
  std::optional<SpeechStreamTurnCheckpoint> pendingCheckpoint_;
  bool isRecoveryPending_ = false;
};

}  // namespace rz
