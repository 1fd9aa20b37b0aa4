#pragma once
// Lets a speech-stream session run over one dictation request as if over a
// plain provider socket. To the session this is an ordinary message
// connection; underneath it speaks the dictation service's protocol:
// - the session start goes out unchanged; the session's wait for its id is
//   answered locally ("rirerezudu-edge-upload" right after the start when
//   uploads begin before the provider is ready, "rirerezudu-dictation" after
//   an accepted "session.ready" otherwise), together with the draft begin
//   frame;
// - the exact end-of-stream text becomes {"type":"session.finish"};
// - the service's texts are split three ways: provider events (translated
//   from the service vocabulary) for the session, "draft." frames (and a
//   copy of every provider event) for the draft mirror, "diagnostics."
//   frames for the diagnostics upload; audio receipts feed the ledger and go
//   nowhere else; "provider.completed" ends the session's stream with a
//   clean close once the mirror has handled every draft frame;
// - every step is an observation record and an "audio_delivery" timeline
//   event.
// All traffic passes a `DictationRelayConnection`, which acknowledges the
// received bytes to the service.
//
// Threading: every member may be called from any thread unless it says
// "main thread". One lock guards the mutable state; it is never held across
// an await or while calling the observation, the draft handler, the
// before-finish hook or the delivery gate. The reader and the draft
// delivery task run on the network thread, where the frames arrive and the
// acknowledgements are written, and start with the first `receiveText`; the draft handler, the before-finish hook and the
// handshake log lines run on the main thread. The delivery task posts each
// draft frame to the main thread and goes on without waiting for it to be
// handled; at most 64 frames or 1 MiB wait there, and frames count as
// handled in their order. Draft frames and main-thread observations share one
// hand-off to the main thread: what is made while a hop is already on its
// way rides along with it, so a receipt and the frames read with it cost one
// hop, and they run in the order they were made. The routine ones (audio
// receipts, the service's progress on the audio) wait for the main thread's
// next wake, up to 25 ms, rather than wake it; any other hand-off, and any
// frame for the session, takes them along first.
//
// Lifetime: shared (`make`). The two tasks keep the connection alive until
// `cancelImmediately` (or a reader failure) ends them; an owner must cancel.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "speechstream/SpeechStreamConnection.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "transport/AudioDeliveryLedger.h"
#include "transport/DictationDeliveryGate.h"
#include "transport/DictationDiagnosticsDrain.h"

namespace rz {

class DictationFrameQueue;
class BurstPoster;
class DictationRelayConnection;
class DictationWorkCompletionMarking;
class UnifiedEventHistory;
struct ServerDictationCheckpoint;

class ServerDictationConnection final
    : public SpeechStreamWebSocketConnecting,
      public DictationDiagnosticsSocket,
      public std::enable_shared_from_this<ServerDictationConnection> {
 public:
  using Observation = std::function<void(const std::map<std::string, std::string>&)>;
  // Takes its own copy of the record, on the main thread.
  using MainThreadObservation = std::function<void(std::map<std::string, std::string>)>;
  // Takes each draft frame with the value the reader read from it.
  using DraftHandler = std::function<void(const ReceivedMessage&)>;
  using BeforeFinish = std::function<platform::Task<void>()>;

  static constexpr int64_t kMaximumInboundBytes = 1'048'576;
  static constexpr std::size_t kMaximumCheckpointBytes = 262'144;
  static constexpr const char* kInitialBegin = R"({"type":"draft.begin","checkpoint":null,"finishing":false})";
  static constexpr const char* kEndStream = R"({"type":"endStream"})";
  static constexpr const char* kSessionFinish = R"({"type":"session.finish"})";
  static constexpr const char* kEdgeUploadAcknowledgement = R"({"sessionId":"rirerezudu-edge-upload"})";
  static constexpr const char* kDictationAcknowledgement = R"({"sessionId":"rirerezudu-dictation"})";

  static std::shared_ptr<ServerDictationConnection> make(
      std::shared_ptr<SpeechStreamWebSocketConnecting> underlying, SpeechStreamMode mode,
      bool uploadsBeforeProviderReady, std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
      std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
      platform::TaskRunner& mainThread);
  ~ServerDictationConnection() override;
  ServerDictationConnection(const ServerDictationConnection&) = delete;
  ServerDictationConnection& operator=(const ServerDictationConnection&) = delete;

  // The shared failure category word of an error, for "reason" fields.
  static std::string failureCategory(std::exception_ptr error);

  // Main thread.
  void bindRecordingHistory(const std::string& recordingID);
  // Main thread. Replaces the begin template, the draft handler and the
  // before-finish hook (null clears them). Throws eventBackpressure, and
  // changes nothing, when the checkpoint's JSON exceeds 262,144 bytes.
  void bind(const std::optional<ServerDictationCheckpoint>& checkpoint, bool finishing,
            BeforeFinish beforeFinish, DraftHandler handler);

  void setObservation(Observation observation);
  // The same records, each handed to `observation` on the main thread, in
  // order with the draft frames.
  void setMainThreadObservation(MainThreadObservation observation);
  void setEvidenceRequestID(std::string requestID);

  SpeechStreamMode mode() const { return mode_; }
  bool uploadsBeforeProviderReady() const override { return uploadsBeforeProviderReady_; }
  // The underlying request channel's work marking, when it has one.
  const std::shared_ptr<DictationWorkCompletionMarking>& workCompletion() const { return workCompletion_; }

  // The underlying connection's preparation error.
  std::optional<SpeechStreamSessionError> preparationError() const override;
  // Always false: receipts are consumed here and never reach the session.
  bool audioReceiptsSupported() const override { return false; }
  platform::Task<void> connect(uint64_t sessionID, platform::CancellationToken cancel = {}) override;
  platform::Task<void> sendText(std::string text) override;
  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override;
  // The next provider frame (or local acknowledgement) for the session. A
  // token cancelled before the call throws CancellationError; a wait already
  // under way ends only with a frame or the queue's end (teardown finishes
  // the queue).
  platform::Task<std::string> receiveText(platform::CancellationToken cancel = {}) override;
  // The same, with the value the frame was written from or read as.
  platform::Task<ReceivedMessage> receiveMessage(platform::CancellationToken cancel = {}) override;
  // Tears down, unless a finished dictation (end of stream forwarded,
  // diagnostics announced) starts the diagnostics drain, or one is running:
  // the drain tears down when it ends. Returns at once.
  void cancel() override;
  // Tears down without a drain: stops both tasks, cancels the relay
  // connection and finishes the three queues with a cancellation error.
  // Repeatable; the "cancelled" observation is made once.
  void cancelImmediately() override;
  // The event-history upload over this request's socket; its replies come
  // from the "diagnostics." frames the reader routes aside.
  [[nodiscard]] platform::Task<HistoryUploadReply> sendDiagnosticFile(std::filesystem::path file) override;

  // Observations for tests and diagnostics.
  bool diagnosticsSupported() const;
  bool endStreamSent() const;
  bool isCancelled() const;
  AudioDeliveryLedger audioDelivery() const;

 private:
  ServerDictationConnection(std::shared_ptr<SpeechStreamWebSocketConnecting> underlying,
                            SpeechStreamMode mode, bool uploadsBeforeProviderReady,
                            std::shared_ptr<UnifiedEventHistory> diagnosticsHistory,
                            std::optional<DictationDeliveryGate> deliveryGate, platform::Scheduler& scheduler,
                            platform::TaskRunner& mainThread);

  std::string beginFrameLocked(bool includeHistory) const;
  void observe(const std::string& phase, std::optional<std::string> reason = std::nullopt,
               std::optional<int64_t> processed = std::nullopt);
  void startReaderLocked();
  static platform::Task<void> read(std::shared_ptr<ServerDictationConnection> self,
                                   platform::CancellationToken token);
  platform::Task<void> route(ReceivedMessage message);
  platform::Task<void> acceptReady(const nlohmann::json& ready);
  // A frame for the session, once what waits for the main thread's next
  // wake is on its way.
  void toSession(ReceivedMessage frame);
  platform::Task<void> failReader(std::exception_ptr error);
  static platform::Task<void> deliverDrafts(std::shared_ptr<ServerDictationConnection> self,
                                            platform::CancellationToken token);

  const std::shared_ptr<SpeechStreamWebSocketConnecting> underlying_;
  const SpeechStreamMode mode_;
  const bool uploadsBeforeProviderReady_;
  const std::shared_ptr<UnifiedEventHistory> diagnosticsHistory_;
  const std::optional<DictationDeliveryGate> deliveryGate_;
  platform::Scheduler& scheduler_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  const std::shared_ptr<DictationWorkCompletionMarking> workCompletion_;
  const std::shared_ptr<DictationRelayConnection> transport_;
  const std::shared_ptr<DictationFrameQueue> providerFrames_;
  const std::shared_ptr<DictationFrameQueue> draftFrames_;
  const std::shared_ptr<DictationFrameQueue> diagnosticFrames_;
  const std::unique_ptr<BurstPoster> toMain_;

  mutable std::mutex lock_;
  // Shared, so a report takes it under the lock without copying the closure.
  std::shared_ptr<const Observation> observation_;
  std::shared_ptr<const MainThreadObservation> mainThreadObservation_;
  int64_t sentBytes_ = 0;
  int64_t sentChunks_ = 0;
  int64_t receivedFrames_ = 0;
  std::optional<int64_t> processedMilliseconds_;
  double lastReceipt_ = 0;
  AudioDeliveryLedger audioDelivery_;
  std::optional<std::string> evidenceRequestID_;
  bool endStreamSent_ = false;
  bool diagnosticsSupported_ = false;
  bool diagnosticDrainStarted_ = false;
  std::optional<platform::CancellationSource> reader_;
  std::optional<platform::CancellationSource> delivery_;
  bool cancelled_ = false;
  std::optional<std::string> recordingID_;
  std::string begin_ = kInitialBegin;
  DraftHandler handler_;
  BeforeFinish beforeFinish_;
};

}  // namespace rz
