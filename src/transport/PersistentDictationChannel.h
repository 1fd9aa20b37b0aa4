#pragma once
// One dictation request on the shared persistent connection, packaged as a
// message connection of its own, so that everything above it treats a
// request exactly like a private WebSocket: every operation goes to the
// owning transport with the channel's request id, and the request's inbound
// texts come from the channel's own frame queue.
//
// A channel serves one request: make it, connect it, send and receive, and
// cancel it at the end. It has no reset; a new request needs a new channel
// (and so a new id).
//
// Threading: every member may be called from any thread. Four small fields
// are guarded by one lock, held only for single reads and writes and never
// across an await; all transport work runs on the transport's own executor.
// The preemption question the transport asks runs there and takes the lock.
// `cancel` returns at once; the request is ended by a task on a serial lane
// of the channel's own, which keeps the channel alive until it ends.
//
// Lifetime: shared (`make`). The transport holds the channel only weakly,
// through its preemption question: a channel that is gone, cancelled or only
// carrying diagnostics may be preempted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_queue.h"
#include "speechstream/SpeechStreamConnection.h"
#include "transport/DictationWorkOutcome.h"

namespace rz {

class DictationFrameQueue;
class PersistentDictationTransport;

// How the work of a request is marked done, the first mark winning; kept by
// the server dictation connection for the recording review.
class DictationWorkCompletionMarking {
 public:
  virtual ~DictationWorkCompletionMarking() = default;
  virtual void markWorkCompleted() = 0;
  virtual void markWorkDiscarded() = 0;
};

class PersistentDictationChannel final
    : public SpeechStreamWebSocketConnecting,
      public DictationWorkCompletionMarking,
      public std::enable_shared_from_this<PersistentDictationChannel> {
 public:
  static std::shared_ptr<PersistentDictationChannel> make(
      std::shared_ptr<PersistentDictationTransport> owner);
  ~PersistentDictationChannel() override;
  PersistentDictationChannel(const PersistentDictationChannel&) = delete;
  PersistentDictationChannel& operator=(const PersistentDictationChannel&) = delete;

  // The request id on the wire: a fresh random UUID, lower case.
  const std::string& id() const { return id_; }
  const std::shared_ptr<PersistentDictationTransport>& owner() const { return owner_; }
  const std::shared_ptr<DictationFrameQueue>& queue() const { return queue_; }

  // The session error the queue was finished with, if any.
  std::optional<SpeechStreamSessionError> preparationError() const override;
  // What the transport's prepare said of audio receipts; false until
  // `connect` has returned.
  bool audioReceiptsSupported() const override;

  // Registers and announces the request on the transport; the session id is
  // not used. Throws the transport's error unchanged. When `cancel` came
  // first (or while the prepare ran), or `token` was cancelled by the time
  // the request was registered, the request is cancelled on the transport
  // (no outcome) and this throws platform::CancellationError.
  platform::Task<void> connect(uint64_t sessionID, platform::CancellationToken token = {}) override;
  platform::Task<void> sendText(std::string text) override;
  platform::Task<void> sendBinary(std::vector<uint8_t> bytes) override;
  // The next inbound text of the request, or the error that ended it (a
  // CancellationError after `cancel`, the transport's session error when the
  // service closed the request or the connection failed). A cancelled token
  // ends the wait with CancellationError; the text that was being waited for
  // is kept for the next call.
  platform::Task<std::string> receiveText(platform::CancellationToken token = {}) override;
  // The same, with the value the transport read from the text.
  platform::Task<ReceivedMessage> receiveMessage(platform::CancellationToken token = {}) override;
  // Ends the request with the work outcome marked so far, without waiting.
  void cancel() override;

  void markWorkCompleted() override;
  void markWorkDiscarded() override;
  std::optional<DictationWorkOutcome> workOutcome() const;

  // From now on the request only carries diagnostics, and a new request on
  // the same transport cancels it instead of being refused.
  void markDiagnosticOnly();
  bool isDiagnosticOnly() const;

 private:
  explicit PersistentDictationChannel(std::shared_ptr<PersistentDictationTransport> owner);

  void mark(DictationWorkOutcome outcome);
  static platform::Task<void> endRequest(std::shared_ptr<PersistentDictationChannel> self,
                                         std::optional<DictationWorkOutcome> outcome);

  const std::string id_;
  const std::shared_ptr<PersistentDictationTransport> owner_;
  const std::shared_ptr<DictationFrameQueue> queue_;

  mutable std::mutex lock_;
  bool cancelled_ = false;
  bool receiptSupport_ = false;
  std::optional<DictationWorkOutcome> workOutcome_;
  bool diagnosticOnly_ = false;
  platform::SerialQueue lane_{"PersistentDictationChannel"};
};

}  // namespace rz
