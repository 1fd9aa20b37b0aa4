#pragma once
// A dictation on the alternate provider, from its start to its finish: the
// transport session with its repair ladder (AlternateSpeechProviderSession),
// the streamer and level reporter of the recording, the on-device bridge
// beside it, the event consumer and the finish (AlternateSpeechEvents,
// AlternateSpeechFinish), the transport-failure entry that picks the ladder's
// rung, the fall-back to the on-device transcript at the finish, and the
// socket ping of a stalled connection. What belongs to the whole session
// (its id and state, the microphone, the completion, the recording kept for
// recovery) stays with the owner and is reached through `Host`.
//
// Threading: main thread only. Tasks that outlive a call (the fall-back's
// allowance, the streamer's failures, the capture gate, the probe's hooks)
// hold the owner weakly and re-check the session before they act.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AlternateSpeechEvents.h"
#include "dictation/AlternateSpeechFinish.h"
#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AudioSpeechMetrics.h"
#include "dictation/DictationTask.h"
#include "dictation/NetworkQualityPingProbe.h"
#include "platform/audio_buffer.h"

namespace rz {
namespace platform {
class Clock;
class Scheduler;
class TaskRunner;
}  // namespace platform

class AlternateSpeechAudioLevelReporter;
class AlternateSpeechRepairLadder;
class AudioSpeechMetricsRecorder;
class DictationNetworkQualityTracker;
class HybridOnDeviceLane;
class HybridProviderAudioFanout;
struct NetworkFailureSignal;

class DictationAlternateLane final : private AlternateSpeechProviderSession::Host,
                                     private AlternateSpeechRepairLadder::Host {
 public:
  // Where the owner's session stands, as far as this lane tells apart.
  enum class Phase { other, starting, recording, finishing };

  // What the lane reads of the session and asks of it; main thread, only
  // while the owner lives.
  class Host {
   public:
    virtual ~Host() = default;
    virtual uint64_t currentSessionID() const = 0;
    virtual Phase phase() const = 0;
    // The session's provider: the alternate one, or a retired provider
    // that records the same way.
    virtual DevelopmentTranscriptionProvider provider() const = 0;
    // Finishing, yet the microphone still runs for the stop's audio tail.
    virtual bool captureContinuesWhileFinishing() const = 0;
    virtual void enterFinishing() = 0;
    // Ends the session with `message` (no update needed).
    virtual void fail(const std::string& message) = 0;
    virtual void complete(const std::string& transcript, const std::string& source,
                          std::optional<AudioSpeechMetrics> metrics) = 0;
    // A terminal receipt completes the finished session ("flush_done", ...).
    virtual void completeFinishedSession(uint64_t sessionID, const std::string& marker) = 0;
    // Keeps the session's recording and transcribes it again.
    virtual void preserveRecording(uint64_t sessionID, const std::string& message) = 0;

    // ---- The start.
    virtual void recordStartupPhase(const std::string& phase, const std::string& detail) = 0;
    // The bound input's format; none when the start failed (and ended).
    virtual std::optional<platform::AudioFormat> openMicrophone() = 0;
    // The owner's gate before capture; `completion` gets whether it may begin.
    virtual void prepareAudioCapture(uint64_t sessionID, std::function<void(bool)> completion) = 0;
    // Installs the tap feeding `streamer` (through `fanout` when there is
    // one); false when capture could not start (the session then ended).
    virtual bool startCapture(const platform::AudioFormat& format,
                              const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                              const std::shared_ptr<HybridProviderAudioFanout>& fanout,
                              const std::shared_ptr<AlternateSpeechAudioLevelReporter>& reporter,
                              uint64_t sessionID) = 0;
    // When capture began (reference-date seconds), once it did.
    virtual std::optional<double> recordingStartedAt() const = 0;
    virtual void publishAudioLevel(double level, uint64_t sessionID) = 0;

    // ---- The events.
    virtual void publishPartial(const std::string& text) = 0;
    virtual void trace(const std::string& kind, const std::map<std::string, std::string>& fields) = 0;
    virtual void automaticTurnCompleted(const std::string& transcript, uint64_t sessionID, int64_t turnIndex) = 0;
    // The speech measured in the session's audio so far, and the start's
    // trace id, for the transcript's log lines.
    virtual AudioSpeechMetrics speechMetricsSnapshot() = 0;
    virtual std::string diagnosticTraceID() const = 0;

    // ---- The on-device lane beside the stream.
    virtual HybridOnDeviceLane& onDeviceLane() = 0;
    virtual bool appleSpeechAvailable() const = 0;
    // Starts the analyzer on what `fanout` hands it.
    virtual void startOnDeviceBridge(uint64_t sessionID, const platform::AudioFormat& format,
                                     const std::shared_ptr<HybridProviderAudioFanout>& fanout) = 0;
    // The session's shared flag: the server's transcript has authority.
    virtual bool authorityEstablished() const = 0;
    virtual void setAuthorityEstablished(bool established) = 0;
    // The session's fan-out to the on-device lane (none: reset).
    virtual void adoptFanout(std::shared_ptr<HybridProviderAudioFanout> fanout) = 0;
    virtual std::shared_ptr<HybridProviderAudioFanout> fanout() const = 0;
    virtual int operatingSystemMajorVersion() const = 0;
    // Stops the engine and removes the tap (the fall-back's own finish).
    virtual void endCapture() = 0;
    // The finish's watchdog, held while the on-device fall-back runs.
    virtual DictationTask holdFinishWatchdog() = 0;
    virtual void releaseFinishWatchdog(const DictationTask& task) = 0;
    virtual void cancelFinishWatchdog() = 0;

    // ---- The transport.
    // A repair began or its wait for the shown text to move ended.
    virtual void repairStarted() = 0;
    virtual void repairWaitEnded() = 0;
    virtual void transportDegraded(bool repair) = 0;
    virtual void preparedConnectionReleased() = 0;
  };

  struct Settings {
    AlternateSpeechProviderSession::ConnectionFactory connections;
    AlternateSpeechProviderSession::AccessToken accessToken;
    // May be none: nothing is then tracked or probed for evidence.
    std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker;
  };

  // `owner` is held weakly by the tasks; `clock`, `scheduler` and
  // `mainRunner` outlive the lane.
  DictationAlternateLane(Host& host, std::weak_ptr<void> owner, const platform::Clock& clock,
                         platform::Scheduler& scheduler, platform::TaskRunner& mainRunner, Settings settings);
  ~DictationAlternateLane() override;
  DictationAlternateLane(const DictationAlternateLane&) = delete;
  DictationAlternateLane& operator=(const DictationAlternateLane&) = delete;

  // The streaming configuration a recording on `provider` runs under: the
  // configured one on the alternate provider, manual completion otherwise.
  static AlternateSpeechStreamingConfiguration effectiveStreamingConfiguration(
      DevelopmentTranscriptionProvider provider, const AlternateSpeechStreamingConfiguration& configured);

  // A new recording: generation 1, no events, no finish; `configuration`
  // is the recording's.
  void beginRecording(const AlternateSpeechStreamingConfiguration& configuration);
  const AlternateSpeechStreamingConfiguration& configuration() const { return configuration_; }
  // Connects, opens the microphone, builds the streamer and the on-device
  // bridge, starts the lanes and, past the owner's gate, capture.
  void start(uint64_t sessionID);

  // ---- What the transport reports, stamped with its session and
  // generation (stale ones are dropped with a line).
  void consumeEvent(uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event) override;
  void consumeFailure(uint64_t sessionID, uint64_t transportGeneration, const std::string& message,
                      const std::string& diagnostic, const std::string& stage, bool recoverCurrentRecording,
                      bool documentedAutomaticServerClose, const NetworkFailureSignal* signal = nullptr) override;
  void publishTranscriptIfReady(uint64_t sessionID, const std::string& eventType);
  void establishAuthority(uint64_t sessionID, const std::string& eventType, const std::string& authorityReason);
  // Completes with the live transcript and the streamer's metrics.
  void completeWithBestTranscript();

  // ---- Transport failures.
  // A failure the session may survive: terminal without a usable recovery
  // recording or outside recording and finishing; while capture goes on,
  // the repair ladder; otherwise the on-device fall-back or recovery.
  // `signal`, when the error was at hand, is what the tracker classifies.
  void transportFailed(uint64_t sessionID, const std::string& message, const std::string& stage,
                       const NetworkFailureSignal* signal = nullptr);
  // The finish on the on-device transcript within `allowanceMilliseconds`,
  // else the kept recording.
  void finishWithAppleOrRecover(uint64_t sessionID, const std::string& message, const std::string& reason,
                                int64_t allowanceMilliseconds);

  // ---- The socket ping of a stalled connection.
  // The tracker saw the live transcript stall while the user spoke.
  void startPingProbe(uint64_t sessionID);
  // Ends a running probe with a line; without one nothing happens.
  void cancelPingProbe(const std::string& reason);
  // A failed probe: evidence for the tracker and a transport failure.
  void pingProbeFailed(uint64_t sessionID, const std::string& domain, int64_t code);
  const NetworkQualityPingProbe& pingProbe() const { return pingProbe_; }

  // ---- The recording's audio.
  const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer() const { return streamer_; }
  // Takes the streamer out of the lane (the caller keeps or drops it).
  std::shared_ptr<AlternateSpeechAudioStreamer> takeStreamer() { return std::move(streamer_); }
  // What the streamer's audio holds so far; zero without a streamer.
  AudioSpeechMetrics speechMetrics() const;
  // The level reporter of whichever provider records.
  void holdLevelReporter(std::shared_ptr<AlternateSpeechAudioLevelReporter> reporter);
  void releaseLevelReporter();
  // The session's transport goes while its recording is kept for a
  // re-transcription: the streamer finishes and goes, the transport session
  // is torn down, and what the provider had heard of the session (its
  // transcript, its turns, the finish's markers) is forgotten, so that none
  // of it reaches the re-transcription's completion.
  void resetTransport();

  // ---- The parts, for the owner's session operations.
  AlternateSpeechProviderSession& session() { return *session_; }
  const AlternateSpeechProviderSession& session() const { return *session_; }
  AlternateSpeechRepairLadder& repairLadder() const { return session_->repair(); }
  AlternateSpeechEvents& events() { return *events_; }
  const AlternateSpeechEvents& events() const { return *events_; }
  AlternateSpeechFinish& finish() { return *finish_; }
  const AlternateSpeechFinish& finish() const { return *finish_; }
  const std::shared_ptr<AlternateSpeechStreamingConnection>& connection() const { return session_->connection(); }

 private:
  std::shared_ptr<HybridProviderAudioFanout> armOnDeviceBridge(uint64_t sessionID, const platform::AudioFormat& format,
                                                               const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer);
  void makeEvents();
  void makeFinish();
  void recordTranscriptObservation(uint64_t sessionID, const AlternateSpeechTranscriptObservation& observation);
  void stopOnDeviceLane();
  // Runs `task` on the main runner while the owner lives.
  void postWhileOwnerLives(std::function<void(DictationAlternateLane&)> task);

  // AlternateSpeechProviderSession::Host
  void consumeSendReceipt(uint64_t sessionID, uint64_t generation, int64_t chunks, int64_t bytes) override;
  bool sessionIsLive(uint64_t sessionID) const override;
  bool isCurrentSession(uint64_t sessionID) const override;
  bool automaticTurns() const override;
  void recordStartupPhase(const std::string& phase, const std::string& detail) override;
  void preparedConnectionReleased() override;
  void connectionFailed(uint64_t sessionID, const std::string& message, const std::string& stage,
                        const NetworkFailureSignal& signal) override;
  void connectionOpened(uint64_t sessionID, int64_t waitedMilliseconds, const std::string& source) override;
  // AlternateSpeechRepairLadder::Host
  bool isRecording(uint64_t sessionID) const override;
  bool runsOnAlternateSpeech() const override;
  std::shared_ptr<AlternateSpeechAudioStreamer> repairAudioStreamer() const override;
  AlternateSpeechStreamingConfiguration repairStreamingConfiguration() const override;
  void repairStarted() override;
  void repairWaitEnded() override;
  void replacementStarting(bool replays) override;
  void transportDegraded(bool repair) override;

  Host& host_;
  std::weak_ptr<void> owner_;
  const platform::Clock& clock_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainRunner_;
  std::shared_ptr<DictationNetworkQualityTracker> tracker_;
  AlternateSpeechStreamingConfiguration configuration_;
  std::shared_ptr<AlternateSpeechProviderSession> session_;
  std::unique_ptr<AlternateSpeechEvents> events_;
  std::shared_ptr<AlternateSpeechFinish> finish_;
  std::shared_ptr<AlternateSpeechAudioStreamer> streamer_;
  std::shared_ptr<AlternateSpeechAudioLevelReporter> levelReporter_;
  std::shared_ptr<AudioSpeechMetricsRecorder> streamerMetrics_;
  NetworkQualityPingProbe pingProbe_;
};

}  // namespace rz
