#pragma once
// The alternate provider's transport of one recording: the connection task
// (the prewarmed connection when its streaming configuration matches, else a
// fresh one once the access token came), the detached sender and receiver
// over it, a live repair's replacement connection, and the transport
// generation that tells a replaced connection's reports from the current
// one's. What the lanes hear goes to the host, stamped with the session and
// generation they were started for; the host decides what is stale. The
// session owns the recording's repair ladder (AlternateSpeechRepairLadder),
// which drives these connections while capture goes on.
//
// Threading: main thread only. The sender and receiver run on the
// background pool; they hold the session weakly and reach the host through
// the main runner, and only while the owner lives.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationControllerConfiguration.h"
#include "dictation/DictationProviderSession.h"
#include "dictation/DictationTask.h"
#include "providers/AlternateSpeechAudioStreamer.h"

namespace rz {
namespace platform {
class Scheduler;
class TaskRunner;
}  // namespace platform

class RecoveryRecordingWriting;
struct AlternateSpeechSTTEvent;
struct NetworkFailureSignal;

class AlternateSpeechProviderSession final : public DictationProviderSession,
                                             public std::enable_shared_from_this<AlternateSpeechProviderSession> {
 public:
  using PreparedConnection = DictationPreparedConnection;
  using ConnectionTask = DictationPendingValue<PreparedConnection>;
  using ConnectionFactory = DictationControllerConfiguration::AlternateSpeechConnectionFactory;
  using AccessToken = DictationControllerConfiguration::AlternateSpeechAccessToken;
  // Makes the recording's recovery recording; throws when it cannot be
  // created.
  using RecoveryRecordingFactory = std::function<std::shared_ptr<RecoveryRecordingWriting>(
      int64_t maximumPlaintextBytes, std::function<void(const std::string&)> onFailure)>;
  // The connection once it and its handshake are up; else none and the error.
  using ConnectionReady =
      std::function<void(std::shared_ptr<AlternateSpeechStreamingConnection> connection, std::exception_ptr error)>;

  // What the session reports; main thread, only while the owner lives.
  class Host {
   public:
    virtual ~Host() = default;
    // An event, a failure or the sender's end of the connection of
    // `generation`.
    virtual void consumeEvent(uint64_t sessionID, uint64_t generation, const AlternateSpeechSTTEvent& event) = 0;
    virtual void consumeFailure(uint64_t sessionID, uint64_t generation, const std::string& message,
                                const std::string& diagnostic, const std::string& stage,
                                bool recoverCurrentRecording, bool documentedAutomaticServerClose,
                                const NetworkFailureSignal* signal) = 0;
    virtual void consumeSendReceipt(uint64_t sessionID, uint64_t generation, int64_t chunks, int64_t bytes) = 0;
    // Whether `sessionID` is the current session and still starting,
    // recording or finishing.
    virtual bool sessionIsLive(uint64_t sessionID) const = 0;
    virtual bool isCurrentSession(uint64_t sessionID) const = 0;
    // Whether the recording's streaming configuration is automatic turns.
    virtual bool automaticTurns() const = 0;
    virtual void recordStartupPhase(const std::string& phase, const std::string& detail) = 0;
    // The prewarmed connection was taken or thrown away.
    virtual void preparedConnectionReleased() = 0;
    // The wait for the connection ended (`awaitConnection`).
    virtual void connectionFailed(uint64_t sessionID, const std::string& message, const std::string& stage,
                                  const NetworkFailureSignal& signal) = 0;
    virtual void connectionOpened(uint64_t sessionID, int64_t waitedMilliseconds, const std::string& source) = 0;
  };

  // `owner` is held weakly and kept alive around each report to either
  // host; `mainRunner` (the main thread's) outlives the session and its
  // lanes.
  AlternateSpeechProviderSession(Host& host, AlternateSpeechRepairLadder::Host& repairHost, std::weak_ptr<void> owner,
                                 platform::Scheduler& scheduler,
                                 platform::TaskRunner& mainRunner, ConnectionFactory connections,
                                 AccessToken accessToken);
  ~AlternateSpeechProviderSession() override;
  AlternateSpeechProviderSession(const AlternateSpeechProviderSession&) = delete;
  AlternateSpeechProviderSession& operator=(const AlternateSpeechProviderSession&) = delete;

  // The log words of a streaming configuration: its mode and its endpoint.
  static std::string modeName(const AlternateSpeechStreamingConfiguration& configuration);
  static std::string endpointPath(const AlternateSpeechStreamingConfiguration& configuration);

  // A new recording's transport begins at generation 1.
  void beginRecording() { transportGeneration_ = 1; }
  uint64_t transportGeneration() const { return transportGeneration_; }
  // A live repair's generation: whatever the older connections still report
  // is stale from now on.
  uint64_t advanceGeneration() { return ++transportGeneration_; }

  // The recovery recording that keeps the session's audio beside the live
  // stream (which does not depend on it): the factory's, else an encrypted
  // one in the standard folder; none when it cannot be made.
  std::shared_ptr<RecoveryRecordingWriting> makeRecoveryWriter(uint64_t sessionID) const;
  // Stands another recovery recording in (tests).
  void setRecoveryRecordingFactory(RecoveryRecordingFactory factory) { recoveryRecordingFactory_ = std::move(factory); }

  // The session's connection task under `configuration`.
  void connect(uint64_t sessionID, const AlternateSpeechStreamingConfiguration& configuration);
  // The sender of `streamer`'s outgoing stream and the receiver, over the
  // connection task.
  void startLanes(uint64_t sessionID, const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer);
  // Waits for the connection once capture runs and tells the host how it
  // went; `captureStart` is in reference-date seconds.
  void awaitConnection(uint64_t sessionID, double captureStart);
  // For the finish: false without a connection task; otherwise `ready`
  // hears the connection once it (and its handshake) are up.
  bool whenConnected(ConnectionReady ready) const;
  // A live repair's fresh connection sending `stream` under `generation`;
  // `completion` hears the failure (none: the new lanes run).
  void openReplacement(uint64_t sessionID, uint64_t generation,
                       const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                       AlternateSpeechAudioStream stream, const AlternateSpeechStreamingConfiguration& configuration,
                       std::function<void(std::exception_ptr)> completion);
  // The lanes stop and the connection closes (as going away); a repair or a
  // deferral goes on without them.
  void tearDown();
  // The lanes and the connection task stop; the connection stays open.
  void stopLanes();

  void awaitInputSent(std::function<void()> resume) override;
  // tearDown, and a prewarmed connection not taken is cancelled.
  void cancel() override;

  // The recording's repair ladder over this session's connections.
  AlternateSpeechRepairLadder& repair() { return *repair_; }
  const AlternateSpeechRepairLadder& repair() const { return *repair_; }

  const std::shared_ptr<AlternateSpeechStreamingConnection>& connection() const { return connection_; }
  // A connection task, sender or receiver exists (tests and diagnostics).
  bool hasTransportTasks() const { return connectionTask_ || senderTask_ || receiverTask_; }
  // A prewarmed connection for the next `connect`.
  void setPreparedConnection(PreparedConnection prepared) { prepared_ = std::move(prepared); }
  const std::optional<PreparedConnection>& preparedConnection() const { return prepared_; }
  // Stands a connection in (tests).
  void setConnection(std::shared_ptr<AlternateSpeechStreamingConnection> connection) {
    connection_ = std::move(connection);
  }

 private:
  struct Sink;
  class Sender;
  class Receiver;
  double now() const;
  std::shared_ptr<ConnectionTask> takePreparedConnection(const AlternateSpeechStreamingConfiguration& configuration);
  std::shared_ptr<ConnectionTask> freshConnectionTask(uint64_t sessionID);
  void startLanes(uint64_t sessionID, uint64_t generation, const std::shared_ptr<AlternateSpeechAudioStreamer>& streamer,
                  AlternateSpeechAudioStream stream);
  // Runs `report` on the main runner while the session and its owner live.
  void reportToHost(std::function<void(Host&)> report) const;

  Host& host_;
  std::weak_ptr<void> owner_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainRunner_;
  ConnectionFactory connections_;
  AccessToken accessToken_;
  uint64_t transportGeneration_ = 0;
  std::optional<PreparedConnection> prepared_;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection_;
  std::shared_ptr<ConnectionTask> connectionTask_;
  DictationTask senderTask_;
  DictationTask receiverTask_;
  // Settled once the sender loop ends, however it ends.
  std::shared_ptr<DictationPendingOutcome> senderDone_;
  std::shared_ptr<AlternateSpeechRepairLadder> repair_;
  RecoveryRecordingFactory recoveryRecordingFactory_;
};

}  // namespace rz
